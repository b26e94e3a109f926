// Rebuild's sorting of live records against the indexes they are in now,
// and the recovery file that keeps every card the new indexes leave out.
#include "rebuild_recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "card_text.h"
#include "card_record.h"
#include "engine.h"
#include "index.h"

namespace {

// Problems of a verified index that leave its leaf entries usable: the
// leaves are all visited in key order even when links, bounds or the key
// count are as an interrupted change leaves them. Any other problem means
// nodes that cannot be read or decoded, whose entries the walk misses.
bool entries_usable(const std::string& problem) {
    for (const char* benign : {"key count", "left link", "not above", "above its parent",
                               "above the high key", "bound above", "rightmost node's bound"})
        if (problem.find(benign) != std::string::npos) return true;
    return false;
}

// The keys of one index as they are now, each with the record it leads to.
struct OldIndex {
    int16_t index;
    bool usable = true;
    std::map<std::string, int32_t> leads_to;
};

OldIndex read_old_index(int16_t x) {
    OldIndex old;
    old.index = x;
    FileControl* member = &eng_files[x];
    size_t length = size_t(std::clamp<int>(member->header.key_length, 0, ENG_MAX_KEY));
    idx_verify_member(
        member, [&](const char* text) { old.usable = old.usable && entries_usable(text); },
        [&](const uint8_t* key, int32_t position) {
            old.leads_to.emplace(std::string(reinterpret_cast<const char*>(key), length), position);
        });
    return old;
}

std::string hex(const std::string& key) {
    std::string s;
    char b[3];
    for (unsigned char c : key) {
        std::snprintf(b, sizeof b, "%02X", c);
        s += b;
    }
    return s;
}

}  // namespace

int16_t rebuild_sort_slots(int16_t d, RebuildSlots* out) {
    out->data_file = d;
    FileControl* data = &eng_files[d];
    if (eng_read_headers(data) != 0) return engine_error;
    int32_t length = data->header.record_length;
    if (length < 5) return ERR_BAD_FILE_TYPE;

    std::vector<OldIndex> indexes;
    for (int i = 0; i < ENG_MAX_INDEXES && eng_defs[d].index_list[i] >= 0; ++i)
        indexes.push_back(read_old_index(eng_defs[d].index_list[i]));

    // Each live record with the key it builds in each index ("" for none),
    // and whether that index leads to it by that key.
    struct Live {
        int32_t position;
        std::vector<std::string> keys;
        std::vector<bool> reached;
    };
    std::vector<Live> all;
    std::vector<long> keyed(indexes.size()), reached(indexes.size());
    std::vector<uint8_t> record(size_t(length) + 1);
    int32_t first = length > ENG_HEADER_SIZE ? length : ENG_HEADER_SIZE;
    for (int32_t p = first; p <= INT32_MAX - length && p - 1 + length <= data->header.logical_end;
         p += length) {
        if (dat_read_record(d, p, record.data()) != 0) {
            // A slot that an interrupted allocation left beyond the file's end
            // counts as free.
            struct stat st;
            if (engine_error != ERR_READ || fstat(data->handle, &st) != 0 || p + length <= st.st_size)
                return engine_error;
            record[0] = DELETED_MARK;
        }
        if (record[0] == DELETED_MARK) {
            out->free_slots.push_back(p);
            continue;
        }
        Live r{p, {}, {}};
        for (size_t i = 0; i < indexes.size(); ++i) {
            uint8_t key[ENG_MAX_KEY];
            int16_t k = key_build(indexes[i].index, record.data(), key, p);
            r.keys.emplace_back(reinterpret_cast<const char*>(key), size_t(k));
            auto at = indexes[i].leads_to.find(r.keys.back());
            r.reached.push_back(k != 0 && at != indexes[i].leads_to.end() && at->second == p);
            keyed[i] += k != 0;
            reached[i] += r.reached.back();
        }
        all.push_back(std::move(r));
    }
    // An index that leads to none of the records with a key in it has been
    // lost (its root, say), not left behind by a few interrupted changes.
    for (size_t i = 0; i < indexes.size(); ++i)
        if (keyed[i] > 0 && reached[i] == 0) indexes[i].usable = false;

    std::vector<std::pair<int32_t, std::vector<std::string>>> live;
    for (Live& r : all) {
        bool has_key = false, found = false;
        for (size_t i = 0; i < indexes.size(); ++i) {
            if (r.keys[i].empty()) continue;
            has_key = true;
            found = found || r.reached[i] || !indexes[i].usable;
        }
        if (has_key && !found) {
            out->recover.push_back(r.position);
            out->notes.push_back("record " + std::to_string(r.position) +
                                 " is found by none of its keys");
            continue;
        }
        live.push_back({r.position, std::move(r.keys)});
    }

    // Collisions in unique indexes; a record that loses in one index is in
    // none of the later ones.
    std::set<int32_t> lost;
    for (size_t i = 0; i < indexes.size(); ++i) {
        const OldIndex& x = indexes[i];
        if (eng_files[x.index].header.duplicates == 1) continue;
        std::map<std::string, std::vector<int32_t>> by_key;
        for (const auto& [p, keys] : live)
            if (!keys[i].empty() && !lost.count(p)) by_key[keys[i]].push_back(p);
        for (const auto& [key, holders] : by_key) {
            if (holders.size() < 2) continue;
            auto at = x.leads_to.find(key);
            int32_t winner = holders.front();
            if (at != x.leads_to.end() &&
                std::find(holders.begin(), holders.end(), at->second) != holders.end())
                winner = at->second;
            for (int32_t p : holders) {
                if (p == winner) continue;
                lost.insert(p);
                out->notes.push_back("record " + std::to_string(p) + " has the key " + hex(key) +
                                     " of record " + std::to_string(winner) + " in index " +
                                     std::to_string(x.index));
            }
        }
    }
    for (const auto& [p, keys] : live) (lost.count(p) ? out->recover : out->keep).push_back(p);
    std::sort(out->recover.begin(), out->recover.end());
    return 0;
}

namespace {

// RECOVERED-YYYYMMDD-HHMMSS.csv in the set's directory, made new (never a
// file or link that is there already); a second one in the same second gets
// -2, -3 ... before the suffix.
int create_recovery_file(std::string* name) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (int n = 1; n < 100; ++n) {
        *name = std::string("RECOVERED-") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".csv";
        int fd = openat(eng_dir_fd, name->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The name beside the parameter file, as the user gave that file's path.
std::string beside(const std::string& param, const std::string& name) {
    size_t slash = param.find_last_of('/');
    return slash == std::string::npos ? name : param.substr(0, slash + 1) + name;
}

}  // namespace

std::string rebuild_write_recovery(const std::vector<RebuildSlots>& slots, const std::string& param,
                                   std::string* path) {
    path->clear();
    std::string text;
    long count = 0;
    for (const RebuildSlots& s : slots) {
        if (s.recover.empty()) continue;
        FileControl* data = &eng_files[s.data_file];
        // Cards in the columns of the CSV export; the records of any other
        // data file as their file, position and bytes in hexadecimal.
        bool cards = data->header.record_length == sizeof(CardRecord);
        if (text.empty()) {
            if (cards) csv_put_header(&text);
            else text += "file,position,record\r\n";
        }
        std::vector<uint8_t> record(data->header.record_length);
        for (int32_t p : s.recover) {
            if (dat_read_record(s.data_file, p, record.data()) != 0)
                return std::string(data->name) + ": record " + std::to_string(p) +
                       " cannot be read: isam error " + std::to_string(engine_error);
            if (cards) {
                CardRecord card;
                std::memcpy(&card, record.data(), sizeof card);
                csv_put_card(&text, card);
            } else {
                csv_put_field(&text, data->name);
                text += "," + std::to_string(p) + "," +
                        hex(std::string(record.begin(), record.end())) + "\r\n";
            }
            ++count;
        }
    }
    if (count == 0) return "";

    std::string name;
    int fd = create_recovery_file(&name);
    if (fd < 0) return beside(param, name) + ": cannot make the recovery file: " + std::strerror(errno);
    // As readable as the cards it holds, and no more.
    struct stat st;
    if (fstat(eng_files[slots.front().data_file].handle, &st) == 0) fchmod(fd, st.st_mode & 0666);
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    // Its name too must survive a power cut before any record is freed.
    int dir_fd = openat(eng_dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ok && (dir_fd < 0 || fsync(dir_fd) != 0)) ok = false, e = errno;
    if (dir_fd >= 0) close(dir_fd);
    if (!ok) {
        unlinkat(eng_dir_fd, name.c_str(), 0);
        return beside(param, name) + ": cannot write the recovery file: " + std::strerror(e ? e : EIO);
    }
    *path = beside(param, name);
    for (const RebuildSlots& s : slots)
        for (const std::string& note : s.notes)
            std::printf("%s: %s\n", eng_files[s.data_file].name, note.c_str());
    std::printf("%ld record%s that the indexes cannot take: kept in %s and freed\n", count,
                count == 1 ? "" : "s", path->c_str());
    return "";
}

void rebuild_free_recovered(RebuildSlots* slots) {
    slots->free_slots.insert(slots->free_slots.end(), slots->recover.begin(), slots->recover.end());
    std::sort(slots->free_slots.begin(), slots->free_slots.end());
}
