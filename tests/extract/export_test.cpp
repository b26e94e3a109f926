// The export loop over a real card file set: key order, the guard against
// writing over a file of the set, and exports to files that fail.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include "export_fixture.h"

namespace export_test {
namespace {

class ExportTest : public CardSetTest {
 protected:
  // What xtr_export_stream writes for the open set.
  std::string stream_export(int layout, int* result) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    CardRecord card;
    *result = xtr_read_first(&card);
    if (*result == 0) *result = xtr_export_stream(layout, out, &card);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }
};

TEST_F(ExportTest, CardsComeOutInKeyOrder) {
  // The key is the first four characters of the last and of the first name,
  // then the card number low byte first: these three agree in the names'
  // first four characters, so 257 (01 01) comes before 2 (02 00) before 300
  // (2C 01), neither alphabetical nor by number.
  CardRecord smithson = make_card("SMITHSON", "JOHNNY", 2);
  CardRecord smithers = make_card("SMITHERS", "JOHNSTON", 257);
  CardRecord smith = make_card("SMITH", "JOHN", 300);
  CardRecord adams = make_card("ADAMS", "ZOE", 5000);
  CardRecord lower = make_card("Smith", "Anna", 1);   // lower case sorts after upper case
  CardRecord short_name = make_card("SMI", "JO", 7);  // its blank fill is in the key
  add_cards({smith, lower, smithson, adams, short_name, smithers});

  ASSERT_EQ(0, isam_open(CARD_PARAM_FILE));
  int result = -1;
  std::string text = stream_export(XTR_COMMA, &result);
  EXPECT_EQ(XTR_OK, result);
  EXPECT_EQ(expected_export(XTR_COMMA, {adams, short_name, smithers, smithson, smith, lower}),
            text);
  EXPECT_EQ(0, isam_close());
}

TEST_F(ExportTest, EmptySetHasNoFirstCard) {
  ASSERT_EQ(0, isam_open(CARD_PARAM_FILE));
  CardRecord card;
  EXPECT_EQ(ERR_NOT_FOUND, xtr_read_first(&card));
  EXPECT_EQ(0, isam_close());
}

TEST_F(ExportTest, RecognisesEveryFileOfTheSetHoweverNamed) {
  add_cards({make_card("ONE", "CARD", 1)});
  ASSERT_EQ(0, isam_open(CARD_PARAM_FILE));

  // Every file cardset made here belongs to the set: by its own name, by
  // another spelling, and through a symbolic and a hard link.
  std::vector<std::string> set_files;
  DIR* dir = opendir(".");
  ASSERT_NE(nullptr, dir);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') set_files.push_back(e->d_name);
  closedir(dir);
  ASSERT_GE(set_files.size(), 3u);  // parameter, data and index file

  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  int n = 0;
  for (const std::string& name : set_files) {
    SCOPED_TRACE(name);
    std::string link = "../LINK" + std::to_string(n), hard = "../HARD" + std::to_string(n);
    ++n;
    ASSERT_EQ(0, symlink((std::string(cwd) + "/" + name).c_str(), link.c_str()));
    ASSERT_EQ(0, ::link(name.c_str(), hard.c_str()));
    for (const std::string& path : {name, "./" + name, std::string(cwd) + "/" + name, link, hard})
      EXPECT_EQ(1, xtr_is_set_file(CARD_PARAM_FILE, path.c_str())) << path;
  }

  std::ofstream("OTHER.TXT") << "not a file of the set";
  EXPECT_EQ(0, xtr_is_set_file(CARD_PARAM_FILE, "OTHER.TXT"));
  EXPECT_EQ(0, xtr_is_set_file(CARD_PARAM_FILE, "NEW.TXT"));
  EXPECT_EQ(0, xtr_is_set_file(CARD_PARAM_FILE, "."));

  // Refused without touching the file.
  std::string before = ts_read_file(CARD_PARAM_FILE);
  CardRecord card;
  ASSERT_EQ(0, xtr_read_first(&card));
  EXPECT_EQ(XTR_CANNOT_CREATE, xtr_export_file(XTR_ASCII, CARD_PARAM_FILE, "../LINK0", &card));
  EXPECT_EQ(XTR_CANNOT_CREATE, xtr_export_file(XTR_ASCII, CARD_PARAM_FILE, CARD_PARAM_FILE, &card));
  EXPECT_EQ(before, ts_read_file(CARD_PARAM_FILE));
  EXPECT_EQ(0, isam_close());
}

// The export in a child process whose files may not grow beyond limit bytes:
// a disk that fills up during the export. Returns the child's result.
int export_with_file_limit(rlim_t limit, const char* path) {
  ChildRun r = ts_wait_child(ts_start_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit lim{limit, limit};
    setrlimit(RLIMIT_FSIZE, &lim);
    int result = 100;
    if (isam_open(CARD_PARAM_FILE) == 0) {
      CardRecord card;
      result = xtr_read_first(&card);
      if (result == 0) result = xtr_export_file(XTR_ASCII, CARD_PARAM_FILE, path, &card);
    }
    return result;
  }));
  return r.signal != 0 ? -1 : r.status;
}

// Names in the folder that begin with a dot: what an export left beside its file.
std::vector<std::string> hidden_files() {
  std::vector<std::string> found;
  DIR* dir = opendir(".");
  while (dirent* e = readdir(dir))
    if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 &&
        std::strcmp(e->d_name, "..") != 0)
      found.push_back(e->d_name);
  closedir(dir);
  return found;
}

TEST_F(ExportTest, FailedWriteLeavesTheOldFileAsItWas) {
  std::vector<CardRecord> cards;
  for (uint16_t i = 0; i < 40; ++i) cards.push_back(make_card("NAME" + std::to_string(i), "X", i));
  add_cards(cards);
  std::ofstream("OLD.TXT") << "an older export";
  ASSERT_EQ(0, chmod("OLD.TXT", 0604));
  std::ofstream("TARGET.TXT") << "another user's file";
  ASSERT_EQ(0, symlink("TARGET.TXT", "LINK.TXT"));

  // Room for a few cards only: nothing anywhere changes.
  for (const char* name : {"NEW.TXT", "OLD.TXT", "LINK.TXT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(XTR_WRITE_FAILED, export_with_file_limit(5000, name));
    EXPECT_FALSE(file_exists("NEW.TXT"));
    EXPECT_EQ("an older export", ts_read_file("OLD.TXT"));
    EXPECT_EQ("another user's file", ts_read_file("TARGET.TXT"));
    struct stat st;
    ASSERT_EQ(0, lstat("LINK.TXT", &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  }

  // With room enough: the old file replaced, keeping its permissions; the
  // link replaced by the export, never written through; new files as the
  // umask has them.
  mode_t umask_before = umask(027);
  const size_t whole = 40 * XTR_ASCII_CARD_SIZE + 2;
  for (const char* name : {"NEW.TXT", "OLD.TXT", "LINK.TXT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(XTR_OK, export_with_file_limit(1 << 20, name));
    struct stat st;
    ASSERT_EQ(0, lstat(name, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(whole, ts_read_file(name).size());
  }
  umask(umask_before);
  const struct {
    const char* name;
    mode_t mode;
  } modes[] = {{"OLD.TXT", 0604}, {"NEW.TXT", 0640}, {"LINK.TXT", 0640}};
  for (const auto& m : modes) {
    struct stat st;
    ASSERT_EQ(0, stat(m.name, &st));
    EXPECT_EQ(m.mode, st.st_mode & 0777) << m.name;
  }
  EXPECT_EQ("another user's file", ts_read_file("TARGET.TXT"));
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
}

// A device takes the export as it comes, by its name or through a link, and
// is never replaced; a folder is refused.
TEST_F(ExportTest, DeviceOutputIsWrittenInPlaceAndNeverReplaced) {
  add_cards({make_card("ONE", "CARD", 1)});
  ASSERT_EQ(0, symlink("/dev/full", "FULL.TXT"));
  ASSERT_EQ(0, symlink("/dev/null", "NULL.TXT"));
  ASSERT_EQ(0, mkdir("FOLDER", 0777));
  ASSERT_EQ(0, isam_open(CARD_PARAM_FILE));
  const struct {
    const char* path;
    int result;
  } cases[] = {{"/dev/full", XTR_WRITE_FAILED},
               {"FULL.TXT", XTR_WRITE_FAILED},
               {"/dev/null", XTR_OK},
               {"NULL.TXT", XTR_OK},
               {"FOLDER", XTR_CANNOT_CREATE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CardRecord card;
    ASSERT_EQ(0, xtr_read_first(&card));
    EXPECT_EQ(c.result, xtr_export_file(XTR_MAIL, CARD_PARAM_FILE, c.path, &card));
  }
  struct stat st;
  for (const char* link : {"FULL.TXT", "NULL.TXT"}) {
    ASSERT_EQ(0, lstat(link, &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  for (const char* device : {"/dev/full", "/dev/null"}) {
    ASSERT_EQ(0, lstat(device, &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
  }
  EXPECT_EQ(std::vector<std::string>{}, hidden_files());
  EXPECT_EQ(0, isam_close());
}

}  // namespace
}  // namespace export_test
