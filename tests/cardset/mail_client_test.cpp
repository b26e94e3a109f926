// What `cardset query` hands to a mail client, read by the real mutt: alias
// files made from cards that hold the characters mutt's rc reader and the
// shell give a meaning, the query command line the README gives, run as mutt
// runs it, and the e-mail addresses that are kept away from both.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "card_text.h"
#include "cardset.h"
#include "set_fixture.h"
#include "test_tmux.h"

namespace fs = std::filesystem;

namespace {

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Person {
  const char* first;
  const char* last;
  const char* email;
};

// The set in HOME/cards (as the README's setting names it), made from a CSV
// import of people, and a HOME that holds nothing else, where mutt runs.
struct MailClient : ::testing::Test {
  TempDir tmp;
  std::string home = tmp.path + "/home";
  std::string dir = home + "/cards";

  void SetUp() override {
    ASSERT_EQ(run_cardset({"init", dir}).status, 0);
    if (!have("mutt")) GTEST_SKIP() << "mutt is not installed";
  }
  void import(const std::vector<Person>& people) {
    std::string csv = "First Name,Last Name,E-mail Address\r\n";
    for (const Person& p : people) {
      csv_put_field(&csv, p.first);
      csv += ",";
      csv_put_field(&csv, p.last);
      csv += ",";
      csv_put_field(&csv, p.email);
      csv += "\r\n";
    }
    std::string file = tmp.path + "/people.csv";
    ts_write_file(file, csv);
    ChildRun r = run_cardset({"import", dir, file});
    ASSERT_NE(r.status, -1) << r.output;
  }
  // Every name in HOME but those given.
  std::vector<std::string> other_files(const std::set<std::string>& known) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      std::string name = fs::relative(e.path(), home).string();
      if (!known.count(name) && name.compare(0, 6, "cards/") != 0 && name != "cards")
        names.push_back(name);
    }
    return names;
  }
  // argv run in HOME with a clean environment: HOME, a UTF-8 locale and a
  // PATH that starts with the cardset under test.
  ChildRun in_home(const std::vector<std::string>& argv) {
    std::vector<std::string> all{
        "/usr/bin/env",
        "-i",
        "-C",
        home,
        "HOME=" + home,
        "LC_ALL=C.UTF-8",
        "TERM=xterm",
        "PATH=" + fs::path(cardset_path()).parent_path().string() + ":/usr/bin:/bin"};
    all.insert(all.end(), argv.begin(), argv.end());
    return ts_run_program(all);
  }
};

// What mutt prints for one alias, `Name <address>` with the name perhaps in
// double quotes, or the address alone, as name and address.
bool parse_expansion(const std::string& line, std::string* name, std::string* address) {
  name->clear();
  size_t at = line.rfind(" <");
  if (at == std::string::npos) {
    *address = line;
    return line.find_first_of(" <>\"") == std::string::npos;
  }
  if (line.back() != '>') return false;
  *address = line.substr(at + 2, line.size() - at - 3);
  std::string shown = line.substr(0, at);
  if (shown[0] != '"') {
    *name = shown;
    return true;
  }
  for (size_t i = 1; i < shown.size(); ++i) {
    if (shown[i] == '\\' && i + 1 < shown.size()) {
      name->push_back(shown[++i]);
    } else if (shown[i] == '"') {
      return i + 1 == shown.size();
    } else {
      name->push_back(shown[i]);
    }
  }
  return false;
}

TEST_F(MailClient, EveryAliasResolvesToTheCardsNameAndAddressAndRunsNothing) {
  const std::vector<Person> people = {
      {"`touch PWNED`", "Back", "back@x.example"},
      {"$(touch PWNED2)", "Dollar", "dollar@x.example"},
      {"$HOME", "Home", "home@x.example"},
      {"Ann #1", "Hash", "hash@x.example"},
      {"O'Brien", "Quote", "o'brien@x.example"},
      {"Say \"hi\"", "Quotes", "dq@x.example"},
      {"Back\\slash", "Bs", "bs@x.example"},
      {"Semi;colon", "Semi", "semi@x.example"},
      {"Zo\xC3\xAB", "\xC3\x9Cnal", "zoe@x.example"},
      {"Mary  Ann", "Spaces", "spaces@x.example"},
      {"(Paren)", "Smith, Jr", "paren@x.example"},
      {"", "", "o'neil+x@x.example"},
  };
  // Addresses mail clients are not given.
  const std::vector<Person> refused = {
      {"Evil", "Backtick", "a`touch P2`@x.example"},
      {"Evil", "Dollar", "d$HOME@x.example"},
      {"Evil", "Paren", "e$(touch P3)@x.example"},
  };
  std::vector<Person> all = people;
  all.insert(all.end(), refused.begin(), refused.end());
  import(all);
  if (HasFatalFailure()) return;

  ChildRun r = in_home({"/bin/sh", "-c", "cardset query ~/cards --layout mutt-alias > aliases"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const Person& p : refused) {
    EXPECT_TRUE(contains(r.output, std::string(p.first) + " " + p.last + " left out: \"" + p.email +
                                       "\" is not a plain local@domain"))
        << r.output;
  }
  ts_write_file(home + "/muttrc", "set charset=utf-8\nsource ~/aliases\n");

  std::vector<std::string> keys;
  for (const std::string& line : lines_of(ts_read_file(home + "/aliases"))) {
    std::istringstream words(line);
    std::string alias, key;
    words >> alias >> key;
    ASSERT_EQ(alias, "alias") << line;
    // The key of a card without a name is its address, escaped as the rest.
    std::string unescaped;
    for (size_t i = 0; i < key.size(); ++i) unescaped += key[i] == '\\' ? key[++i] : key[i];
    keys.push_back(unescaped);
  }
  ASSERT_EQ(keys.size(), people.size()) << ts_read_file(home + "/aliases");
  std::vector<std::string> argv{"mutt", "-n", "-F", home + "/muttrc", "-A"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  r = in_home(argv);
  ASSERT_EQ(r.status, 0) << r.output;

  std::vector<std::string> expansions = lines_of(r.output);
  ASSERT_EQ(expansions.size(), people.size()) << r.output;
  std::set<std::string> found;
  for (const std::string& line : expansions) {
    std::string name, address;
    ASSERT_TRUE(parse_expansion(line, &name, &address)) << line;
    found.insert(name + " <" + address + ">");
  }
  for (const Person& p : people) {
    std::string name = *p.first ? std::string(p.first) + " " + p.last : "";
    EXPECT_EQ(found.count(name + " <" + p.email + ">"), 1u)
        << name << " <" << p.email << "> not among:\n"
        << r.output << "\nfrom:\n"
        << ts_read_file(home + "/aliases");
  }
  EXPECT_EQ(other_files({"aliases", "muttrc"}), std::vector<std::string>{});
}

// The query_command line of the README and of cardset(1).
std::string documented_query_command() {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  std::string readme = ts_read_file(std::string(source ? source : ".") + "/README.md");
  std::string page = ts_read_file(std::string(source ? source : ".") + "/doc/cardset.1");
  for (size_t q; (q = page.find("\\(dq")) != std::string::npos;) page.replace(q, 4, "\"");
  const std::string setting = "set query_command = \"";
  size_t at = readme.find(setting);
  if (at == std::string::npos) return "";
  at += setting.size();
  std::string command = readme.substr(at, readme.find('"', at) - at);
  EXPECT_TRUE(contains(page, setting + command + "\"")) << "cardset(1) gives another line";
  return command;
}

// How mutt puts the typed query in place of %s: in single quotes, a quote
// or a backtick closing them, escaped, and opening them again.
std::string mutt_quoted(const std::string& query) {
  std::string q = "'";
  for (char c : query)
    q += c == '\'' || c == '`' ? std::string("'\\") + c + "'" : std::string(1, c);
  return q + "'";
}

const std::vector<Person> query_people = {
    {"Greta", "Ashcombe", "greta@x.example"},
    {"Tom", "Ashcombe", "tom@x.example"},
    {"Greta", "Smith", "gsmith@y.example"},
    {"Sean", "O'Brien", "obrien@x.example"},
};

// The README's setting through sh -c, as mutt runs it: each query finds the
// cards that hold every one of its words.
TEST_F(MailClient, TheDocumentedQueryCommandFindsCardsOfEveryWord) {
  import(query_people);
  if (HasFatalFailure()) return;
  std::string command = documented_query_command();
  ASSERT_NE(command.find("%s"), std::string::npos) << command;

  struct Case {
    const char* query;
    std::vector<std::string> found;  // the addresses listed, in key order
  };
  const Case cases[] = {
      {"greta ashcombe", {"greta@x.example"}},
      {"ashcombe greta", {"greta@x.example"}},
      {"  GRETA   x.example ", {"greta@x.example"}},
      {"O'Brien", {"obrien@x.example"}},
      {"ashcombe", {"greta@x.example", "tom@x.example"}},
      {"greta", {"greta@x.example", "gsmith@y.example"}},
      {"greta `touch PWNED` $HOME", {}},
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string line = command;
    line.replace(line.find("%s"), 2, mutt_quoted(c.query));
    ChildRun r = in_home({"/bin/sh", "-c", line + " 2>&1"});
    EXPECT_EQ(r.status, c.found.empty() ? 1 : 0) << line << "\n" << r.output;
    std::vector<std::string> lines = lines_of(r.output);
    ASSERT_FALSE(lines.empty()) << r.output;
    EXPECT_TRUE(contains(lines[0], "match \"" + std::string(c.query) + "\"")) << lines[0];
    std::vector<std::string> listed;
    for (size_t i = 1; i < lines.size(); ++i)
      listed.push_back(lines[i].substr(0, lines[i].find('\t')));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = c.found;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << r.output;
  }
  EXPECT_EQ(other_files({}), std::vector<std::string>{});
}

// A mutt of its own in tmux, its query menu asked twice.
TEST_F(MailClient, RealMuttsQueryMenuListsTheCards) {
  if (!TmuxServer::installed()) GTEST_SKIP() << "tmux is not installed";
  import(query_people);
  if (HasFatalFailure()) return;
  std::string command = documented_query_command();
  // The folder is there, so mutt does not ask to make ~/Mail.
  ts_write_file(home + "/muttrc",
                "set folder = " + home + "\nset query_command = \"" + command + "\"\n");
  ts_write_file(home + "/empty.mbox", "");

  std::string start =
      "cd " + shell_quoted(home) + " && env -i HOME=" + shell_quoted(home) +
      " LC_ALL=C.UTF-8 TERM=screen PATH=" +
      shell_quoted(fs::path(cardset_path()).parent_path().string() + ":/usr/bin:/bin") +
      " mutt -n -F muttrc -f empty.mbox";
  TmuxServer tmux;
  ASSERT_TRUE(tmux.start("q", 100, 30, start));
  ASSERT_TRUE(tmux.wait_shows("q", "Msgs:0"));

  struct Case {
    const char* query;
    const char* listed;
    std::vector<const char*> not_listed;
  };
  const Case cases[] = {
      {"greta ashcombe", "greta@x.example", {"tom@x.example", "gsmith@y.example"}},
      {"O'Brien", "obrien@x.example", {"greta@x.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Q asks for a query; in the query menu the old one is cleared first.
    ASSERT_TRUE(tmux.keys("q", {"Q", "C-u"}));
    ASSERT_TRUE(tmux.type("q", c.query));
    ASSERT_TRUE(tmux.keys("q", {"Enter"}));
    ASSERT_TRUE(tmux.wait_shows("q", "match \"" + std::string(c.query) + "\""));
    std::string shown = tmux.screen("q");
    EXPECT_TRUE(contains(shown, c.listed)) << shown;
    for (const char* other : c.not_listed) EXPECT_FALSE(contains(shown, other)) << shown;
  }
}

// The one test of an address: what it lets through reaches mail clients.
TEST(PlainAddress, OnlyLocalAtDomainOfHarmlessCharacters) {
  const struct {
    const char* address;
    bool plain;
  } cases[] = {
      {"ann@x.example", true},
      {"Ann.Lee+tag@mail.x-y.example", true},
      {"o'brien@x.example", true},
      {"a_b%c=d-e@localhost", true},
      {"a`touch P2`@x.example", false},
      {"d$HOME@x.example", false},
      {"e$(id)@x.example", false},
      {"a b@x.example", false},
      {"a;b@x.example", false},
      {"a#b@x.example", false},
      {"\"a\"@x.example", false},
      {"a\\b@x.example", false},
      {"ann", false},
      {"@x.example", false},
      {"ann@", false},
      {"a@b@x.example", false},
      {".ann@x.example", false},
      {"ann.@x.example", false},
      {"an..n@x.example", false},
      {"ann@-x.example", false},
      {"ann@x-.example", false},
      {"ann@x..example", false},
      {"ann@x.example.", false},
      {"ann@[127.0.0.1]", false},
      {"z\xC3\xAB@x.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cs_plain_address(c.address), c.plain) << c.address;
  EXPECT_FALSE(cs_plain_address(std::string_view("a\0b@x.example", 13)));
}

// Import keeps such an address on its card, with a warning, and query
// lists every other card.
TEST(PlainAddress, ImportWarnsAndQueryLeavesTheCardOut) {
  TempDir tmp;
  std::string dir = tmp.path + "/set", file = tmp.path + "/in.csv";
  ASSERT_EQ(run_cardset({"init", dir}).status, 0);
  ts_write_file(file,
                "First Name,Last Name,E-mail Address\n"
                "Ann,Lee,ann@x.example\n"
                "Bob,Evil,a`touch P2`@x.example\n"
                "Cy,Evil,d$HOME@x.example\n");
  ChildRun r = run_cardset({"import", dir, file});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "line 3: warning: e-mail \"a`touch P2`@x.example\" is not a plain "
                       "local@domain address"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "line 4: warning: e-mail \"d$HOME@x.example\"")) << r.output;
  EXPECT_TRUE(
      contains(r.output, "3 cards added, 0 updated, 0 already present, 0 refused, 2 warnings"))
      << r.output;
  EXPECT_TRUE(contains(run_cardset({"export", dir, "--layout", "csv"}).output, "d$HOME@x.example"));

  for (const char* layout : {"query", "mutt-alias"}) {
    SCOPED_TRACE(layout);
    std::vector<std::string> args{"query", dir, "e"};
    if (std::string(layout) == "mutt-alias") args = {"query", dir, "--layout", "mutt-alias"};
    r = run_cardset(args);
    EXPECT_TRUE(contains(r.output, "Bob Evil left out")) << r.output;
    EXPECT_TRUE(contains(r.output, "Cy Evil left out")) << r.output;
    EXPECT_TRUE(contains(r.output, "ann@x.example")) << r.output;
    size_t lines = std::count(r.output.begin(), r.output.end(), '\n');
    EXPECT_EQ(lines, std::string(layout) == "query" ? 4u : 3u) << r.output;
  }
}

}  // namespace
