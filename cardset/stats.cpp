// `cardset stats [DIR]`: records live and free in each data file; each
// index's key count, depth, node count and fill; the size of every file.
#include <cstdio>

#include "cardset.h"
#include "cs_transfer.h"
#include "isam_admin.h"

namespace {

int data_stats(int16_t d) {
  AdmDataCounts c;
  if (int16_t rc = adm_data_counts(d, &c); rc != 0) return rc;
  AdmFile f;
  adm_file(d, &f);
  cs_printf(stdout, "file %d (data) %s: %lld bytes, record length %d\n", d, f.name,
            adm_file_size(d), c.record_length);
  std::printf("  records: %ld live, %ld free (%ld on the deleted chain)\n", c.live, c.marked,
              c.chained);
  return 0;
}

// Walks every level of the index from the root down its leftmost children.
int index_stats(int16_t x) {
  AdmIndexHead head;
  if (int16_t rc = adm_index_head(x, &head); rc != 0) return rc;
  std::printf("  index %d: %ld keys, key length %d", x, long(head.keys), head.key_length);
  if (head.root == 0) {
    std::printf(", empty\n");
    return 0;
  }
  AdmIndexFill fill;
  if (int16_t rc = adm_index_fill(x, &fill); rc != 0) return rc;
  std::printf(", depth %d, %ld nodes, %.0f%% full\n", fill.depth, fill.nodes,
              fill.room > 0 ? 100.0 * double(fill.used) / double(fill.room) : 0.0);
  return 0;
}

int stats_open_set() {
  for (int16_t n = 0; n < adm_file_count(); ++n) {
    AdmFile f;
    adm_file(n, &f);
    if (!f.claimed || f.member_number != 0) continue;
    if (int16_t rc = adm_use_file(n); rc != 0) return rc;
    adm_file(n, &f);
    int rc = 0;
    if (f.file_type == ADM_DATA_FILE) {
      rc = data_stats(n);
    } else if (f.file_type == ADM_INDEX_FILE) {
      cs_printf(stdout, "file %d (index) %s: %lld bytes, node size %d\n", n, f.name,
                adm_file_size(n), f.node_size);
      for (int k = 0; k <= f.member_count && rc == 0; ++k) rc = index_stats(int16_t(n + k));
    }
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int cs_stats(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0].compare(0, 1, "-") == 0))
    return cs_usage_error("stats");
  std::string param = cs_param_path(args.empty() ? "" : args[0]);
  if (isam_open_read(param.c_str()) != 0) return cs_open_failed(args.empty() ? "" : args[0], param);
  int rc = stats_open_set();
  int result =
      rc == 0 ? CS_OK
              : cs_fail(param + ": reading the set failed: " + cs_isam_text(rc, isam_error_file));
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  return result;
}
