// `cardset stats [DIR]`: records live and free in each data file; each
// index's key count, depth, node count and fill; the size of every file.
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "cardset.h"
#include "cs_transfer.h"
#include "engine.h"
#include "index.h"

namespace {

long long file_size(FileControl* host) {
    struct stat st;
    if (host->handle < 0 || fstat(host->handle, &st) != 0) return -1;
    return st.st_size;
}

int data_stats(int16_t d) {
    FileControl* e = &eng_files[d];
    if (eng_read_headers(e) != 0) return engine_error;
    int32_t length = e->header.record_length;
    long live = 0, marked = 0, chained = 0;
    if (length >= 5) {
        std::vector<uint8_t> record(static_cast<size_t>(length));
        int32_t first = length > ENG_HEADER_SIZE ? length : ENG_HEADER_SIZE;
        for (int32_t p = first; p <= INT32_MAX - length && p - 1 + length <= e->header.logical_end;
         p += length) {
            if (dat_read_record(d, p, record.data()) != 0) return engine_error;
            ++(record[0] == DELETED_MARK ? marked : live);
        }
        // The deleted chain, never walked further than there are slots.
        for (int32_t p = e->header.free_head; p != 0 && chained <= marked; ++chained) {
            uint8_t link[5];
            if (dat_check_position(e, p) != 0 || eng_block_io(0, e, p, link, 5) != 0 ||
                link[0] != DELETED_MARK)
                break;
            p = eng_get_i32(link + 1);
        }
    }
    std::printf("file %d (data) %s: %lld bytes, record length %d\n", d, e->name, file_size(e),
                length);
    std::printf("  records: %ld live, %ld free (%ld on the deleted chain)\n", live, marked, chained);
    return 0;
}

// Walks every level of the index from the root down its leftmost children.
int index_stats(int16_t x) {
    FileControl* member = &eng_files[x];
    FileControl* host = eng_host(member);
    if (eng_read_headers(host) != 0) return engine_error;
    std::printf("  index %d: %ld keys, key length %d", x, long(member->header.key_count),
                member->header.key_length);
    int32_t level_start = member->header.root_node;
    if (level_start == 0) {
        std::printf(", empty\n");
        return 0;
    }
    int depth = 0;
    long nodes = 0;
    long long used = 0, room = 0;
    long node_limit = long(host->header.logical_end / (host->header.node_size ? host->header.node_size : 1)) + 1;
    while (level_start != 0 && depth < IDX_PATH_SIZE + 1) {
        ++depth;
        int32_t next_level = 0;
        long level_nodes = 0;
        for (int32_t p = level_start; p != 0 && level_nodes <= node_limit; ++level_nodes) {
            NodeBuffer* b = idx_get_node(p, member);
            if (!b) return engine_error;
            used += b->used;
            room += idx_entry_room(b);
            if (level_nodes == 0 && !b->leaf && b->count > 0) next_level = idx_entry_child(b, 1);
            p = b->right_sibling;
        }
        nodes += level_nodes;
        level_start = next_level;
    }
    std::printf(", depth %d, %ld nodes, %.0f%% full\n", depth, nodes,
                room > 0 ? 100.0 * double(used) / double(room) : 0.0);
    return 0;
}

int stats_open_set() {
    for (int16_t n = 0; n < eng_file_count; ++n) {
        FileControl* e = &eng_files[n];
        if (!eng_defs[n].claimed || e->header.member_number != 0) continue;
        if (eng_check_file(n) == nullptr) return engine_error;
        int rc = 0;
        if (e->header.file_type == FILE_TYPE_DATA) {
            rc = data_stats(n);
        } else if (e->header.file_type == FILE_TYPE_INDEX) {
            std::printf("file %d (index) %s: %lld bytes, node size %d\n", n, e->name, file_size(e),
                        e->header.node_size);
            for (int k = 0; k <= e->header.member_count && rc == 0; ++k) rc = index_stats(int16_t(n + k));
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
    int result = rc == 0 ? CS_OK : cs_fail(param + ": reading the set failed: " + cs_isam_text(rc, isam_error_file));
    if (isam_close() != 0 && result == CS_OK)
        result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
    return result;
}
