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

namespace {

constexpr const char* NEW_SUFFIX = ".rebuild";

struct NewIndex {
    int16_t host;      // file number of the index host
    int old_fd;        // the old index file, kept open (exclusively) until the rename
    std::string name;  // old name
    std::string temp;  // name of the new file beside it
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
    int fd = os_file_ops->create(eng_dir_fd, ni->temp.c_str(), false);
    if (fd < 0) return ERR_OPEN_FAILED;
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

// Adds the keys of every live record of data file d to the new indexes. 0,
// or an engine code; collisions in unique indexes are listed and counted.
// Every other slot up to the logical end goes to free_slots; a slot that an
// interrupted allocation left beyond the file's end counts as free.
int16_t index_records(int16_t d, long* keys, long* collisions, std::vector<int32_t>* free_slots) {
    FileControl* data = &eng_files[d];
    if (eng_read_headers(data) != 0) return engine_error;
    int32_t length = data->header.record_length;
    if (length < 5) return ERR_BAD_FILE_TYPE;
    std::vector<uint8_t> record(size_t(length) + 1);
    int32_t first = length > ENG_HEADER_SIZE ? length : ENG_HEADER_SIZE;
    for (int32_t p = first; p <= INT32_MAX - length && p - 1 + length <= data->header.logical_end;
         p += length) {
        if (dat_read_record(d, p, record.data()) != 0) {
            struct stat st;
            if (engine_error != ERR_READ || fstat(data->handle, &st) != 0 || p + length <= st.st_size)
                return engine_error;
            record[0] = DELETED_MARK;
        }
        if (record[0] == DELETED_MARK) {
            free_slots->push_back(p);
            continue;
        }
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

    std::vector<NewIndex> made;
    for (int16_t n = 0; n < eng_file_count; ++n) {
        FileControl* e = &eng_files[n];
        if (!eng_defs[n].claimed || e->open_state != 'y' || e->header.file_type != FILE_TYPE_INDEX)
            continue;
        NewIndex ni{n, -1, e->name, std::string(e->name) + NEW_SUFFIX};
        if (int16_t rc = start_new_index(&ni); rc != 0) {
            abandon_new(made);
            return cs_fail(ni.temp + ": cannot make the new index: isam error " + std::to_string(rc));
        }
        made.push_back(ni);
    }

    long keys = 0, collisions = 0;
    std::vector<std::pair<int16_t, std::vector<int32_t>>> free_slots;
    for (int16_t d = 0; d < eng_file_count; ++d) {
        if (!eng_defs[d].claimed || eng_files[d].header.file_type != FILE_TYPE_DATA ||
            eng_defs[d].index_list[0] < 0)
            continue;
        free_slots.push_back({d, {}});
        if (int16_t rc = index_records(d, &keys, &collisions, &free_slots.back().second); rc != 0) {
            abandon_new(made);
            return cs_fail(param + ": rebuilding stopped: isam error " + std::to_string(rc) +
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
    // Slots that interrupted changes left neither live nor on the chain.
    for (auto& [d, slots] : free_slots)
        if (int16_t rc = relink_free_slots(d, slots); rc != 0)
            return cs_fail(eng_files[d].name + std::string(": relinking the free records failed: isam error ") +
                           std::to_string(rc));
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
    std::string param = cs_param_path(args.empty() ? "" : args[0]);
    if (isam_open(param.c_str()) != 0)
        return cs_fail(param + ": cannot open the card file set: " + cs_isam_text());
    int result = rebuild_open_set(param);
    if (isam_close() != 0 && result == CS_OK)
        result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
    return result;
}
