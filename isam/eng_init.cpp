// Engine initialisation: the file table and the node buffer pool, allocated
// once per isam_open and freed by isam_close.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "engine.h"
#include "os.h"

// Builds the file table, node buffers and node images, and takes them down again. Normal teardown
// frees the memory and closes the directory handle but no file of the set, while abandoning first
// closes the files' handles, with no sync or header write, and then runs the same teardown.
int16_t eng_init(int16_t buffers, int16_t files, int16_t sectors) {
  eng_file_version = ENG_FILE_VERSION;
  engine_error = 0;
  if (buffers < 3 || sectors < 1 || files < 0) return eng_set_error(ERR_BAD_SIZES);

  size_t image = size_t(sectors) * 128 + ENG_NODE_SLACK;
  auto* pool = static_cast<NodeBuffer*>(std::calloc(size_t(buffers), sizeof(NodeBuffer)));
  // calloc(0, ...) may give null; an empty file table is still a table.
  auto* table = static_cast<FileControl*>(std::calloc(size_t(files) + 1, sizeof(FileControl)));
  auto* images = static_cast<uint8_t*>(std::calloc(size_t(buffers), image));
  // The globals are set only after this test, so a failed allocation leaves them as they were.
  if (!pool || !table || !images) {
    std::free(pool);
    std::free(table);
    std::free(images);
    return eng_set_error(ERR_NO_MEMORY);
  }
  eng_node_buffers = pool;
  eng_node_count = buffers;
  eng_node_images = images;
  eng_files = table;
  eng_file_count = files;
  node_sectors = sectors;
  eng_open_count = 0;
  eng_lru_clock = 0;
  idx_pool_reset();
  for (int16_t n = 0; n < files; ++n) {
    eng_files[n].use_stamp = 0;
    eng_files[n].open_state = OPEN_STATE_CLOSED;
    // Zeroed memory would read as descriptor 0, which is a valid one that abandoning would close.
    eng_files[n].handle = -1;
    eng_files[n].file_number = n;
  }
  return 0;
}

void eng_free_tables() {
  isam_scan_forget();
  idx_cache_clear();
  eng_commit_close();
  isam_batch_forget();
  eng_bulk_close();
  dat_checks_close(false);  // isam_close has synced them; a crash leaves them as they are
  std::free(eng_node_images);
  std::free(eng_files);
  std::free(eng_node_buffers);
  eng_node_images = nullptr;
  eng_files = nullptr;
  eng_node_buffers = nullptr;
  eng_node_count = 0;
  eng_file_count = 0;
  if (eng_dir_fd >= 0) ::close(eng_dir_fd);
  eng_dir_fd = AT_FDCWD;
  eng_read_only = false;
}

void eng_abandon() {
  for (int16_t n = 0; n < eng_file_count; ++n) {
    FileControl* e = &eng_files[n];
    eng_drop_mapping(e);
    if (e->handle >= 0) os_file_ops->close(e->handle);
    e->handle = -1;
    e->open_state = OPEN_STATE_CLOSED;
  }
  eng_open_count = 0;
  eng_free_tables();
}
