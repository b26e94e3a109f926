// A vCard export as a folder of one file per card, named after its UID: the
// layout that vdir address books and sync tools read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "card_text.h"
#include "cardset.h"
#include "cs_damaged.h"
#include "cs_sync.h"
#include "cs_transfer.h"
#include "extract.h"
#include "isam.h"
#include "isam_admin.h"

int cs_export_vcard_folder(const std::string& folder, CardRecord* card, bool have_card,
                           int version) {
  // The set's id where it has one (the export changes nothing of the set,
  // so it makes none), and its folder.
  std::string set_id;
  if (cs_sync_ready() && cs_sync_set_id(false, &set_id) != 0) set_id.clear();
  std::string set_path = cs_set_real_path();
  CsVdir v;
  if (cs_vdir_open(folder, set_id, set_path, &v) != CS_OK) return CS_FAILED;
  // A contact the set's sync knows in this folder keeps the file it has.
  std::map<std::string, std::string> synced;
  std::vector<SyncMemory> memory;
  if (v.marked && cs_sync_ready() && cs_sync_load(v.folder_id, &memory) == 0)
    for (const SyncMemory& m : memory) synced[m.uid] = m.name;
  std::set<std::string> written;
  int result = CS_OK;
  while (have_card) {
    std::string text;
    CardExt ext;
    int got = cs_read_card_ext(card, &ext);
    if (got != 0 && got != ERR_NOT_FOUND) {
      result =
          cs_fail(folder + ": a read failed part way: " + cs_isam_text() + "; nothing removed");
      break;
    }
    // A card deleted since the scan read it has no file any more.
    if (got == 0) {
      vcard_put_contact(&text, *card, ext, version);
      const CardExtItem* uid = card_ext_find(ext, CX_UID);
      std::string id = uid ? uid->value : card_uid(*card);
      auto known = synced.find(id);
      std::string name = known != synced.end() ? known->second : cs_vdir_file_name(id);
      if (cs_vdir_put_file(v, name, text) != CS_OK) {
        result = CS_FAILED;
        break;
      }
      written.insert(name);
    }
    int r = cs_read_next_card(card);
    if (r == ERR_NOT_FOUND) break;
    if (r != 0) {
      result =
          cs_fail(folder + ": a read failed part way: " + cs_isam_text() + "; nothing removed");
      break;
    }
  }
  // Only the files an export of this set wrote before are ever removed: those
  // of cards that are gone (deleted, or renamed to another key). Until then
  // they stay in the record, with every file written now.
  long removed = 0;
  std::vector<std::string> kept(written.begin(), written.end());
  for (const std::string& name : v.exported) {
    if (written.count(name)) continue;
    if (result == CS_OK && cs_vdir_contact_name(name)) {
      if (unlinkat(v.dir_fd, name.c_str(), 0) == 0) {
        ++removed;
        continue;
      }
      if (errno == ENOENT) continue;
    }
    kept.push_back(name);
  }
  v.exported = kept;
  if (cs_vdir_write_marker(v, set_id, set_path) != CS_OK) result = CS_FAILED;
  long leftovers = cs_vdir_remove_leftovers(v);
  // The new names survive a power cut with the folder's entries synced.
  if (cs_vdir_sync(v) != CS_OK) result = CS_FAILED;
  if (result != CS_OK) return result;
  std::string left = leftovers == 0
                         ? ""
                         : ", " + std::to_string(leftovers) + " unfinished file" +
                               (leftovers == 1 ? "" : "s") + " of a killed export removed";
  cs_printf(stderr, "cardset: %s: %zu card%s written, %ld removed%s\n", folder.c_str(),
            written.size(), written.size() == 1 ? "" : "s", removed, left.c_str());
  return CS_OK;
}
