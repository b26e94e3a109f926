// Our exports read by programs people already have: a vCard library, a CSV
// reader, an LDIF reader and a vdir address book (whose own vCard export comes back in as
// the same cards). Skipped only when the bootstrap could not install them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "set_fixture.h"

namespace {

namespace fs = std::filesystem;

struct Shell {
  int status;
  std::string output;  // standard output alone
};

Shell shell(const std::string& command) {
  Shell r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The Debian interpreter, where the Debian packages' modules are.
const char* const python = "/usr/bin/python3";

struct ThirdParty : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path + "/set";
  size_t count = 0;
  void SetUp() override {
    ASSERT_EQ(run_cardset({"init", dir, "--demo"}).status, 0);
    for (const char* f : {"v4.vcf", "outlook.csv", "thunderbird.ldif"})
      ASSERT_EQ(run_cardset({"import", dir, fixture_path(f)}).status, 0);
    // Cards without names: their FN falls back to the company, then the address.
    std::ofstream(tmp.path + "/odd.csv") << "company,email\r\nLone Co,\r\n,only@mail.example\r\n";
    ASSERT_EQ(run_cardset({"import", dir, tmp.path + "/odd.csv"}).status, 0);
    ChildRun r = run_cardset({"export", dir, "--layout", "csv", "-o", tmp.path + "/all.csv"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(tmp.path + "/all.csv");
    for (std::string l; std::getline(in, l);) count += l.size() > 1;
    --count;  // the header
  }
  std::string export_to(const std::string& name, std::vector<std::string> args) {
    std::string path = tmp.path + "/" + name;
    std::vector<std::string> all{"export", dir, "-o", path};
    all.insert(all.end(), args.begin(), args.end());
    ChildRun r = run_cardset(all);
    EXPECT_EQ(r.status, 0) << r.output;
    return path;
  }
};

TEST_F(ThirdParty, EveryExportParsesWithAVCardLibraryAndACsvReader) {
  if (shell(std::string(python) + " -c 'import vobject' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3-vobject is not installed";
  const std::string read_vcards = std::string(python) +
                                  " -c 'import sys, vobject\n"
                                  "for c in vobject.readComponents(open(sys.argv[1], "
                                  "encoding=\"utf-8\").read(), validate=True):\n"
                                  "    mail = c.email.value if hasattr(c, \"email\") else \"\"\n"
                                  "    print(c.uid.value + \"|\" + c.fn.value + \"|\" + mail)' ";
  for (const char* version : {"3.0", "4.0"}) {
    SCOPED_TRACE(version);
    std::string file = export_to("out.vcf", {"--layout", "vcard", "--vcard-version", version});
    Shell r = shell(read_vcards + file);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> cards = lines_of(r.output);
    EXPECT_EQ(cards.size(), count);
    std::set<std::string> uids;
    for (const std::string& c : cards) {
      std::string uid = c.substr(0, c.find('|'));
      uids.insert(uid);
      EXPECT_NE(c.find('|') + 1, c.rfind('|')) << "empty FN: " << c;
    }
    EXPECT_EQ(uids.size(), count);
    EXPECT_NE(r.output.find("|Zo\xC3\xAB Lukasiewicz|zoe@example.com\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("|Lone Co|\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("|only@mail.example|only@mail.example\n"), std::string::npos)
        << r.output;
  }

  std::string csv = export_to("out.csv", {"--layout", "csv"});
  Shell r =
      shell(std::string(python) +
            " -c 'import csv, sys\n"
            "rows = list(csv.DictReader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))\n"
            "print(len(rows))\n"
            "print(\"\\n\".join(r[\"email\"] for r in rows if r[\"email\"]))' " +
            csv);
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> out = lines_of(r.output);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], std::to_string(count));
  EXPECT_NE(r.output.find("\ngus@example.se\n"), std::string::npos) << r.output;
}

TEST_F(ThirdParty, LdifExportParsesWithAnLdifReader) {
  if (shell(std::string(python) + " -c 'import ldif' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3-ldap is not installed";
  std::string file = export_to("out.ldif", {"--layout", "ldif"});
  // Strict parsing: every line checked, base64 decoded, entries counted.
  Shell r = shell(
      std::string(python) +
      " -c 'import sys, ldif\n"
      "p = ldif.LDIFRecordList(open(sys.argv[1], \"rb\"), process_url_schemes=[], max_entries=0)\n"
      "p.parse()\n"
      "for dn, e in p.all_records:\n"
      "    print(dn + \"|\" + e[\"cn\"][0].decode() + \"|\" + e.get(\"mail\", "
      "[b\"\"])[0].decode())' " +
      file + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(lines_of(r.output).size(), count) << r.output;
  EXPECT_NE(r.output.find("|Gus M\xC3\xB6ller|gus@example.se\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("|only@mail.example|only@mail.example\n"), std::string::npos) << r.output;
}

TEST_F(ThirdParty, AVdirAddressBookListsEveryCardAndItsExportComesBack) {
  if (shell("command -v khard >/dev/null").status != 0) GTEST_SKIP() << "khard is not installed";
  std::string book = tmp.path + "/book";
  ChildRun r = run_cardset({"export", dir, "--layout", "vcard", "--dir", book});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(std::to_string(count) + " cards written"), std::string::npos) << r.output;
  std::set<std::string> files;  // the cards' files, beside the folder's marker
  for (const auto& e : fs::directory_iterator(book))
    if (e.path().filename().string()[0] != '.') files.insert(e.path().filename().string());
  EXPECT_EQ(files.size(), count);
  // The names stay the same from one export to the next.
  ASSERT_EQ(run_cardset({"export", dir, "--layout", "vcard", "--dir", book}).status, 0);
  std::set<std::string> again;
  for (const auto& e : fs::directory_iterator(book))
    if (e.path().filename().string()[0] != '.') again.insert(e.path().filename().string());
  EXPECT_EQ(again, files);

  // vCard 4.0 in a folder of its own, listed as the second address book.
  std::string book4 = tmp.path + "/book4";
  ASSERT_EQ(
      run_cardset({"export", dir, "--layout", "vcard", "--vcard-version", "4.0", "--dir", book4})
          .status,
      0);
  std::string config = tmp.path + "/khard.conf";
  std::ofstream(config)
      << "[addressbooks]\n[[cards]]\npath = " << book << "\n[[cards4]]\npath = " << book4
      << "\n[general]\ndefault_action = list\neditor = true\nmerge_editor = true\n";
  std::string khard4 =
      "HOME=" + tmp.path + " khard -c " + config + " list -a cards4 --parsable 2>&1";
  Shell listed4 = shell(khard4);
  ASSERT_EQ(listed4.status, 0) << listed4.output;
  EXPECT_EQ(lines_of(listed4.output).size(), count) << listed4.output;
  std::string khard = "HOME=" + tmp.path + " khard -c " + config;
  Shell listed = shell(khard + " list -a cards --parsable 2>&1");
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> rows = lines_of(listed.output);
  EXPECT_EQ(rows.size(), count) << listed.output;
  Shell mails = shell(khard + " email -a cards --parsable 2>&1");
  EXPECT_NE(mails.output.find("zoe@example.com\tZo\xC3\xAB Lukasiewicz"), std::string::npos)
      << mails.output;

  // khard's own vCard of every card, imported into a new set.
  std::string back;
  for (const std::string& row : rows) {
    std::string uid = row.substr(0, row.find('\t'));
    EXPECT_TRUE(files.count(uid + ".vcf")) << uid;
    Shell shown = shell(khard + " show -a cards --format vcard 'uid:" + uid + "'");
    EXPECT_EQ(shown.status, 0) << uid;
    back += shown.output;
  }
  std::ofstream(tmp.path + "/back.vcf") << back;
  std::string copy = tmp.path + "/copy";
  ASSERT_EQ(run_cardset({"init", copy}).status, 0);
  r = run_cardset({"import", copy, tmp.path + "/back.vcf"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(std::to_string(count) + " cards added"), std::string::npos) << r.output;

  // The same cards, stamps aside: the first set already holds every one.
  r = run_cardset({"import", dir, tmp.path + "/back.vcf"});
  EXPECT_NE(
      r.output.find("0 cards added, 0 updated, " + std::to_string(count) + " already present"),
      std::string::npos)
      << r.output;
}

}  // namespace
