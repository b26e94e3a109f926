// cardset make: every data and index file that a parameter file names, made
// empty from the items that opening does not use.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cardset.h"
#include "isam_admin.h"

namespace {

int write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
  long n = adm_write(fd, 0, bytes.data(), bytes.size());
  int rc = n < 0 ? int(n) : 0;
  if (rc == 0) rc = adm_sync(fd);
  if (int closed = adm_close(fd); closed != 0 && rc == 0) rc = closed;
  return rc;
}

}  // namespace

int cs_sync_parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = adm_sync_folder(fd);
  ::close(fd);
  return rc;
}

int cs_empty_index_of(const std::string& param_path, int16_t file, std::string* path,
                      std::vector<uint8_t>* bytes) {
  std::string message;
  if (adm_empty_index_of(param_path, file, CS_DEFAULT_NODE_SIZE, path, bytes, &message) == 0)
    return 0;
  if (!message.empty()) cs_fail(message);
  return -1;
}

int cs_make_files(const std::string& param_path, uint16_t node_size,
                  std::vector<std::string>* made) {
  std::vector<AdmNewFile> files;
  std::string message;
  if (adm_plan_files(param_path, node_size, CS_DEFAULT_NODE_SIZE, &files, &message) != 0)
    return cs_fail(message);
  for (const AdmNewFile& f : files) {
    int rc = write_file(f.path, f.bytes);
    if (rc == 0) {
      made->push_back(f.path);
      continue;
    }
    int result = cs_fail(f.path + ": cannot make: " + std::strerror(-rc));
    if (rc != -EEXIST) ::unlink(f.path.c_str());
    for (const std::string& m : *made) ::unlink(m.c_str());
    made->clear();
    return result;
  }
  // The files are on disk; their names are once their directories are.
  for (const std::string& m : *made) {
    if (int rc = cs_sync_parent(m)) {
      int result = cs_fail(m + ": cannot flush its directory: " + std::strerror(-rc));
      for (const std::string& f : *made) ::unlink(f.c_str());
      made->clear();
      return result;
    }
  }
  return CS_OK;
}

int cs_make(const std::vector<std::string>& args) {
  std::string param;
  long node_size = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--node-size") {
      if (i + 1 >= args.size()) return cs_usage_error("make");
      char* end = nullptr;
      node_size = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || node_size < 1 || node_size > 65535) {
        std::fprintf(stderr, "cardset: --node-size: '%s' is not a size in bytes (1 to 65535)\n",
                     args[i].c_str());
        return CS_USAGE;
      }
    } else if (param.empty() && (args[i].empty() || args[i][0] != '-')) {
      param = args[i];
    } else {
      return cs_usage_error("make");
    }
  }
  if (param.empty()) return cs_usage_error("make");
  std::vector<std::string> made;
  return cs_make_files(param, uint16_t(node_size), &made);
}
