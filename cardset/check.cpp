// `cardset check [DIR]`: verifies every invariant the engine relies on in a
// file set, changing nothing: headers, every index tree, every data file's
// slots and free chain, and that records and index keys agree. One pass over
// each file; one line per problem, then a summary.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <map>

#include "card_ext.h"
#include "cardset.h"
#include "cs_check.h"
#include "cs_transfer.h"
#include "isam_admin.h"

namespace {

// The extended records that no card picks, or that cannot be read, each
// looked at again a few times first: a change under way in another program
// passes through such states and leaves them. The problems found.
long check_extended() {
  struct Seen {
    CardExtState state;
    std::string text;
  };
  std::map<std::pair<std::string, uint16_t>, Seen> suspects;
  int rc = card_ext_survey([&](const CardExtStored& s) {
    if (s.state == CardExtState::current && s.beyond == 0) return;
    std::string text = card_ext_name(s.key, s.generation) + ": " + card_ext_state_text(s.state);
    if (!s.problem.empty()) text += " (" + s.problem + ")";
    if (s.beyond > 0)
      text += "; " + std::to_string(s.beyond) + " chunk(s) past its end: left by a change cut off";
    suspects[{std::string(s.key, CARD_KEY_LENGTH), s.generation}] = {s.state, text};
  });
  AdmFile data;
  adm_file(CARD_EXT_DATA_FILE, &data);
  long problems = 0;
  if (rc != 0) {
    std::printf("file %d (%s): the extended records cannot be read: %s\n", CARD_EXT_DATA_FILE,
                data.name, cs_isam_text(rc, isam_error_file).c_str());
    ++problems;
  }
  for (int look = 0; look < 3 && !suspects.empty(); ++look) {
    usleep(20000);
    std::map<std::pair<std::string, uint16_t>, Seen> still;
    for (const auto& [at, seen] : suspects) {
      if (still.count(at)) continue;
      (void)card_ext_survey_key(at.first.data(), [&](const CardExtStored& s) {
        auto was = suspects.find({at.first, s.generation});
        if (was != suspects.end() && was->second.state == s.state &&
            (s.state != CardExtState::current || s.beyond > 0))
          still[{at.first, s.generation}] = was->second;
      });
    }
    suspects.swap(still);
  }
  for (const auto& [at, seen] : suspects) {
    std::printf("file %d (%s): extended record: %s\n", CARD_EXT_DATA_FILE, data.name,
                seen.text.c_str());
    ++problems;
  }
  return problems;
}

// The findings, one line each, then the summary.
int check_open_set() {
  AdmCheckTotals t = adm_check_set([](int16_t file, const char* name, const char* text) {
    cs_printf(stdout, "file %d (%s): %s\n", int(file), name, text);
  });
  // Whole records over the engine's checks, once those found their files sound.
  if (t.problems == 0 && card_ext_ready()) t.problems += check_extended();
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
