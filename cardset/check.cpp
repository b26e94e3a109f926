// `cardset check [DIR]`: verifies every invariant the engine relies on in a
// file set, changing nothing: headers, every index tree, every data file's
// slots and free chain, and that records and index keys agree. One pass over
// each file; one line per problem, then a summary.
#include <cstdio>
#include <string>
#include <vector>

#include "cardset.h"
#include "cs_check.h"
#include "cs_transfer.h"
#include "isam_admin.h"

namespace {

// The findings, one line each, then the summary.
int check_open_set() {
  AdmCheckTotals t = adm_check_set([](int16_t file, const char* name, const char* text) {
    cs_printf(stdout, "file %d (%s): %s\n", int(file), name, text);
  });
  std::printf(
      "%ld files, %ld live records, %ld on the free chain, %ld marked free off the chain, "
      "%ld keys in %ld indexes: ",
      t.files, t.live, t.chained, t.marked_only, t.keys, t.indexes);
  if (t.problems == 0) {
    std::printf("clean\n");
  } else {
    std::printf("%ld problem%s\n", t.problems, t.problems == 1 ? "" : "s");
  }
  return t.problems == 0 ? CS_OK : CS_FAILED;
}

}  // namespace

int cs_check(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0].compare(0, 1, "-") == 0))
    return cs_usage_error("check");
  std::string param = cs_param_path(args.empty() ? "" : args[0]);
  if (isam_open_read(param.c_str()) != 0) {
    cs_open_failed(args.empty() ? "" : args[0], param);
    return CS_CANNOT_OPEN;
  }
  cs_print(stdout, cs_share_report(args.empty() ? "" : args[0]));
  int result = check_open_set();
  std::fflush(stdout);
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  return result;
}
