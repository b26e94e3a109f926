// `cardset query [DIR] WORDS...`: the cards whose names, company or e-mail
// address hold every word, in the query format of terminal mail clients (a
// first line of text, then address TAB name TAB company), or as an alias file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "card_text.h"
#include "cardset.h"
#include "cs_damaged.h"
#include "cs_transfer.h"
#include "extract.h"
#include "isam.h"

namespace {

std::string full_name(const CardRecord& card) {
  std::string first = card_field_utf8(card, CF_FIRST), last = card_field_utf8(card, CF_LAST);
  return first.empty() ? last : last.empty() ? first : first + " " + last;
}

// Every word (folded) is in one of the fields.
bool matches(const CardRecord& card, const std::vector<std::string>& words) {
  std::string fields[] = {
      text_fold(card_field_utf8(card, CF_FIRST)), text_fold(card_field_utf8(card, CF_LAST)),
      text_fold(card_field_utf8(card, CF_COMPANY)), text_fold(card_field_utf8(card, CF_EMAIL))};
  for (const std::string& w : words)
    if (std::none_of(std::begin(fields), std::end(fields),
                     [&](const std::string& f) { return f.find(w) != std::string::npos; }))
      return false;
  return true;
}

// The words of the query: every argument split at blanks (a mail client
// hands the whole query over as one argument), folded.
std::vector<std::string> query_words(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const std::string& a : args) {
    for (size_t at = 0; (at = a.find_first_not_of(" \t\r\n", at)) != std::string::npos;) {
      size_t end = std::min(a.find_first_of(" \t\r\n", at), a.size());
      words.push_back(text_fold(a.substr(at, end - at)));
      at = end;
    }
  }
  return words;
}

// A display name in an address header: quoted when it holds a character
// that has a meaning there, or blanks that an unquoted phrase would join.
std::string display_name(const std::string& name) {
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos &&
      name.find("  ") == std::string::npos)
    return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// text as one word of a mail client's rc file, read back exactly as it is:
// a backslash before each character the rc reader gives a meaning (quotes,
// the escape itself, command output, variables, comments, the end of a
// command). Quotes would not do: the reader expands ` and $ within them too.
std::string rc_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\`$#;\"'", c) && c != '\0') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The alias key: the folded name with every run of other characters as one "-".
std::string alias_key(const CardRecord& card) {
  std::string name = text_fold(full_name(card)), key;
  for (char c : name) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word)
      key.push_back(c);
    else if (!key.empty() && key.back() != '-')
      key.push_back('-');
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  return key.empty() ? text_fold(card_field_utf8(card, CF_EMAIL)) : key;
}

// The lines of the matching cards: the query layout or alias lines.
std::string cards_text(const std::vector<CardRecord>& found, bool alias_file) {
  std::string out;
  std::vector<std::string> keys;
  for (const CardRecord& c : found) {
    std::string mail = card_field_utf8(c, CF_EMAIL), name = full_name(c);
    if (!alias_file) {
      out += mail + "\t" + name + "\t" + card_field_utf8(c, CF_COMPANY) + "\n";
      continue;
    }
    // Keys of the same name get a number, so each alias stays reachable.
    std::string key = alias_key(c), unique = key;
    for (int n = 2; std::find(keys.begin(), keys.end(), unique) != keys.end(); ++n)
      unique = key + "-" + std::to_string(n);
    keys.push_back(unique);
    out += "alias " + rc_escaped(unique) + " " +
           rc_escaped((name.empty() ? "" : display_name(name) + " ") + "<" + mail + ">") + "\n";
  }
  return out;
}

// Reads every card of the open set and keeps those with a plain address
// that match; a card whose address is not plain, or whose record cannot be
// read, is named on stderr. CS_OK, or CS_FAILED when a read failed.
int find_cards(const std::string& param, const std::vector<std::string>& words,
               std::vector<CardRecord>* found) {
  cs_damaged.skip = true;
  CardRecord card;
  int r = cs_read_first_card(&card);
  for (; r == 0; r = cs_read_next_card(&card)) {
    std::string mail = card_field_utf8(card, CF_EMAIL);
    if (mail.empty() || !matches(card, words)) continue;
    if (cs_plain_address(mail)) {
      found->push_back(card);
    } else {
      std::string name = full_name(card);
      cs_fail("warning: " + (name.empty() ? "a card" : name) + " left out: \"" + mail +
              "\" is not a plain local@domain e-mail address");
    }
  }
  for (const std::string& what : cs_damaged.skipped) cs_fail("skipped " + what);
  if (r != ERR_NOT_FOUND) return cs_fail(param + ": a read failed part way: " + cs_isam_text());
  return CS_OK;
}

bool is_set_folder(const std::string& path) {
  return cs_is_folder(path) && access(cs_param_path(path).c_str(), F_OK) == 0;
}

}  // namespace

int cs_query(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  bool alias_file = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--layout" && i + 1 < args.size() && args[i + 1] == "mutt-alias") {
      alias_file = true;
      ++i;
    } else if (a == "--layout=mutt-alias") {
      alias_file = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      return cs_usage_error("query");
    } else if (a != "--") {
      names.push_back(a);
    }
  }
  if (names.empty()) return cs_usage_error("query");
  std::string dir;
  if (is_set_folder(names[0])) {
    dir = names[0];
    names.erase(names.begin());
  }
  const std::vector<std::string> words = query_words(names);

  std::string param = cs_param_path(dir);
  // Only reads: a set that may not be changed from here can still be asked.
  if (isam_open_read(param.c_str()) != 0) return cs_open_failed(dir, param);
  std::vector<CardRecord> found;
  int result = find_cards(param, words, &found);
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  if (result != CS_OK) return result;

  std::string out;
  if (!alias_file) {
    std::string asked;
    for (const std::string& n : names) asked += (asked.empty() ? "" : " ") + n;
    out = "cardset: " + std::to_string(found.size()) + (found.size() == 1 ? " card" : " cards") +
          " with an e-mail address match \"" + asked + "\"\n";
  }
  out += cards_text(found, alias_file);
  if (!cs_print(stdout, out) || std::fflush(stdout) != 0)
    return cs_fail(std::string("standard output: write failed: ") + std::strerror(errno));
  return found.empty() ? CS_FAILED : CS_OK;
}
