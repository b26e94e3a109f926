// `cardset rebuild [DIR]`: new index files made from the data files, written
// beside the old ones, flushed and renamed over them, with the set opened
// exclusively so that no other program sees the change half made.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cardset.h"
#include "cs_transfer.h"
#include "engine.h"
#include "index.h"
#include "os.h"
#include "rebuild_files.h"
#include "rebuild_recover.h"

namespace {

struct NewIndex {
    int16_t host;      // file number of the index host
    int old_fd;        // the old index file, kept open (exclusively) until the rename
    std::string name;  // old name
    std::string temp;  // name of the new file beside it, once made
};

// Closes every host file of the set and opens it again exclusively; false
// when any of them is open in another program. The mode is the one this
// engine opened the file with: the header's is whoever wrote it last.
bool take_set_alone() {
    for (int16_t n = 0; n < eng_file_count; ++n) {
        FileControl* e = &eng_files[n];
        if (e->header.member_number != 0 || e->open_state != 'y' || e->handle < 0) continue;
        eng_dos_close(e);
        int fd = eng_dos_open(e, int16_t(e->mode & ~OPEN_SHARED));
        if (fd < 0) {
            // Back as it was, so that closing the set still works.
            e->handle = eng_dos_open(e, e->mode);
            return false;
        }
        e->handle = fd;
    }
    return true;
}

// An empty index file with the old one's headers: no keys, no root, nothing
// allocated beyond the headers and the header lock's region.
int16_t start_new_index(NewIndex* ni) {
    FileControl* host = &eng_files[ni->host];
    std::string warning;
    int fd = cs_scratch_like(eng_dir_fd, ni->name, host->handle, &ni->temp, &warning);
    if (fd < 0) return ERR_OPEN_FAILED;
    if (!warning.empty()) cs_fail(ni->name + ": " + warning);
    int members = host->header.member_count;
    int32_t end = 64 * (members + 1) - 1;
    if (host->header.node_size - 1 > end) end = host->header.node_size - 1;
    for (int k = 0; k <= members; ++k) {
        FileHeader& h = host[k].header;
        h.key_count = 0;
        h.root_node = 0;
        h.free_head = 0;
        if (k == 0) h.logical_end = h.physical_end = end;
        uint8_t raw[ENG_HEADER_SIZE];
        eng_header_encode(h, raw);
        if (os_file_ops->write(fd, 64 * k, raw, sizeof raw) != long(sizeof raw)) {
            os_file_ops->close(fd);
            unlinkat(eng_dir_fd, ni->temp.c_str(), 0);
            return ERR_WRITE;
        }
    }
    ni->old_fd = host->handle;
    host->handle = fd;
    host->written = true;
    return 0;
}

// Drops the new files and gives the old index files back to the engine.
void abandon_new(std::vector<NewIndex>& made) {
    for (NewIndex& ni : made) {
        FileControl* host = &eng_files[ni.host];
        os_file_ops->close(host->handle);
        host->handle = ni.old_fd;
        eng_read_headers(host);
        unlinkat(eng_dir_fd, ni.temp.c_str(), 0);
    }
    // Node buffers still hold nodes of the new files.
    for (int i = 0; i < eng_node_count; ++i) {
        eng_node_buffers[i].position = -1;
        eng_node_buffers[i].file_number = -1;
        eng_node_buffers[i].state = 'n';
    }
}

std::string key_text(const uint8_t* key, int length) {
    std::string s;
    for (int i = 0; i < length; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", key[i]);
        s += buf;
    }
    return s;
}

// Adds the keys of the records that rebuild keeps of data file d to the new
// indexes. 0, or an engine code; a collision in a unique index (which the
// sorting of the records rules out) is listed and counted.
int16_t index_records(const RebuildSlots& slots, long* keys, long* collisions) {
    int16_t d = slots.data_file;
    std::vector<uint8_t> record(size_t(eng_files[d].header.record_length) + 1);
    for (int32_t p : slots.keep) {
        if (dat_read_record(d, p, record.data()) != 0) return engine_error;
        const FileDefinition& def = eng_defs[d];
        for (int i = 0; i < ENG_MAX_INDEXES && def.index_list[i] >= 0; ++i) {
            int16_t x = def.index_list[i];
            uint8_t key[ENG_MAX_KEY];
            int16_t k = key_build(x, record.data(), key, p);
            if (k == 0) continue;
            int16_t rc = idx_add_key(x, key, p, 0);
            if (rc == ERR_DUPLICATE_KEY) {
                int32_t other = idx_find_eq(x, key);
                std::fprintf(stderr,
                             "cardset: index %d: the records at positions %ld and %ld have the same "
                             "key %s\n",
                             x, long(other), long(p), key_text(key, k).c_str());
                ++*collisions;
                continue;
            }
            if (rc != 0) return rc;
            ++*keys;
        }
    }
    return 0;
}

// The deleted chain as it stands: true when it holds exactly the marked slots
// and each once, without a cycle.
bool chain_is_sound(FileControl* data, const std::vector<int32_t>& free_slots) {
    std::vector<int32_t> chain;
    for (int32_t p = data->header.free_head; p != 0; ) {
        if (chain.size() >= free_slots.size()) return false;
        uint8_t link[5];
        if (dat_check_position(data, p) != 0 || eng_block_io(0, data, p, link, 5) != 0 ||
            link[0] != DELETED_MARK)
            return false;
        chain.push_back(p);
        p = eng_get_i32(link + 1);
    }
    std::sort(chain.begin(), chain.end());
    return chain == free_slots;
}

// Links every free slot into a new deleted chain, lowest position first. The
// links are written from the highest slot down, each pointing upwards, so a
// crash part way leaves chains that end (never a cycle) until the header,
// written last, takes the new one.
int16_t relink_free_slots(int16_t d, const std::vector<int32_t>& free_slots) {
    FileControl* data = &eng_files[d];
    if (chain_is_sound(data, free_slots)) return 0;
    int32_t next = 0;
    for (size_t i = free_slots.size(); i-- > 0;) {
        uint8_t link[5] = {DELETED_MARK};
        eng_put_i32(link + 1, next);
        if (eng_block_io(1, data, free_slots[i], link, 5) != 0) return engine_error;
        next = free_slots[i];
    }
    if (int16_t rc = eng_flush(); rc != 0) return rc;
    data->header.free_head = next;
    if (eng_write_headers(data) != 0) return engine_error;
    return eng_flush();
}

int rebuild_open_set(const std::string& param) {
    if (!take_set_alone())
        return cs_fail(param + ": the set is open in another program; rebuild needs it alone");

    // Which records the new indexes take is decided against the old ones,
    // and every other card is in the recovery file before anything changes.
    std::vector<RebuildSlots> slots;
    for (int16_t d = 0; d < eng_file_count; ++d) {
        if (!eng_defs[d].claimed || eng_files[d].header.file_type != FILE_TYPE_DATA ||
            eng_defs[d].index_list[0] < 0)
            continue;
        slots.emplace_back();
        if (int16_t rc = rebuild_sort_slots(d, &slots.back()); rc != 0)
            return cs_fail(param + ": rebuilding stopped: isam error " + std::to_string(rc) +
                           "; the set is unchanged");
    }
    std::string recovery;
    if (std::string why = rebuild_write_recovery(slots, param, &recovery); !why.empty())
        return cs_fail(why + "; the set is unchanged");

    std::vector<NewIndex> made;
    for (int16_t n = 0; n < eng_file_count; ++n) {
        FileControl* e = &eng_files[n];
        if (!eng_defs[n].claimed || e->open_state != 'y' || e->header.file_type != FILE_TYPE_INDEX)
            continue;
        NewIndex ni{n, -1, e->name, ""};
        if (int16_t rc = start_new_index(&ni); rc != 0) {
            abandon_new(made);
            return cs_fail(ni.name + ": cannot make the new index beside it: " + cs_isam_text(rc, n) +
                           "; the set is unchanged");
        }
        made.push_back(ni);
    }

    long keys = 0, collisions = 0;
    for (const RebuildSlots& sorted : slots) {
        if (int16_t rc = index_records(sorted, &keys, &collisions); rc != 0) {
            abandon_new(made);
            return cs_fail(param + ": rebuilding stopped: " + cs_isam_text(rc, sorted.data_file) +
                           "; the set is unchanged");
        }
    }
    if (collisions > 0) {
        abandon_new(made);
        return cs_fail(param + ": " + std::to_string(collisions) +
                       " record(s) collide in a unique index; the set is unchanged");
    }

    // Everything of the new files on disk before any name changes.
    int16_t rc = eng_flush();
    for (NewIndex& ni : made)
        if (rc == 0 && os_file_ops->sync(eng_files[ni.host].handle) != 0) rc = ERR_WRITE;
    if (rc != 0) {
        abandon_new(made);
        return cs_fail(param + ": writing the new indexes failed; the set is unchanged");
    }
    for (NewIndex& ni : made) {
        if (renameat(eng_dir_fd, ni.temp.c_str(), eng_dir_fd, ni.name.c_str()) != 0)
            return cs_fail(ni.name + ": cannot rename the new index over it: " + std::strerror(errno));
        os_file_ops->close(ni.old_fd);
    }
    // Slots that interrupted changes left neither live nor on the chain, and
    // the recovered records, which no new index leads to.
    for (RebuildSlots& sorted : slots) {
        rebuild_free_recovered(&sorted);
        int16_t d = sorted.data_file;
        if (int16_t rc = relink_free_slots(d, sorted.free_slots); rc != 0)
            return cs_fail(eng_files[d].name + std::string(": relinking the free records failed: ") +
                           cs_isam_text(rc, d));
    }
    int dir_fd = eng_dir_fd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                        : dup(eng_dir_fd);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    std::printf("%s: %ld key%s in %zu index file%s\n", param.c_str(), keys, keys == 1 ? "" : "s",
                made.size(), made.size() == 1 ? "" : "s");
    return CS_OK;
}

}  // namespace

int cs_rebuild(const std::vector<std::string>& args) {
    if (args.size() > 1 || (args.size() == 1 && args[0].compare(0, 1, "-") == 0))
        return cs_usage_error("rebuild");
    std::string dir = args.empty() ? "" : args[0];
    std::string param = cs_param_path(dir);
    // An index that is lost or unreadable is made again, empty, and then
    // rebuilt with the others; each file at most once.
    int16_t opened = isam_open(param.c_str());
    for (int16_t last = -1; opened != 0 && isam_error_file != last;) {
        last = isam_error_file;
        std::string said;
        int made = cs_make_lost_index(param, &said);
        if (made < 0) return CS_FAILED;
        if (made == 0) break;
        std::printf("%s\n", said.c_str());
        opened = isam_open(param.c_str());
    }
    if (opened != 0) return cs_open_failed(dir, param);
    int result = rebuild_open_set(param);
    if (isam_close() != 0 && result == CS_OK)
        result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
    return result;
}
