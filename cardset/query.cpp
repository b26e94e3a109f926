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

// What a query looks at of a contact, UTF-8: the card's fields with its
// extended record, and one of its e-mail addresses.
struct Contact {
  std::string first, last, company, mail;
  long card;  // which card, counted from 0 in the order read
};

std::string full_name(const Contact& c) {
  return c.first.empty() ? c.last : c.last.empty() ? c.first : c.first + " " + c.last;
}

// Every word (folded) is in one of the fields.
bool matches(const Contact& c, const std::vector<std::string>& words) {
  std::string fields[] = {text_fold(c.first), text_fold(c.last), text_fold(c.company),
                          text_fold(c.mail)};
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
std::string alias_key(const Contact& contact) {
  std::string name = text_fold(full_name(contact)), key;
  for (char c : name) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word)
      key.push_back(c);
    else if (!key.empty() && key.back() != '-')
      key.push_back('-');
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  return key.empty() ? text_fold(contact.mail) : key;
}

// The lines of the matching cards: the query layout or alias lines.
std::string cards_text(const std::vector<Contact>& found, bool alias_file) {
  std::string out;
  std::vector<std::string> keys;
  for (const Contact& c : found) {
    const std::string &mail = c.mail, name = full_name(c);
    if (!alias_file) {
      out += mail + "\t" + name + "\t" + c.company + "\n";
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

// Reads every card of the open set with its extended record and keeps each
// e-mail address that is plain, of a contact that matches, as a line of its
// own; an address that is not plain, or a card that cannot be read, is named
// on stderr. CS_OK, or CS_FAILED when a read failed.
int find_cards(const std::string& param, const std::vector<std::string>& words,
               std::vector<Contact>* found) {
  cs_damaged.skip = true;
  CardRecord card;
  CardExt ext;
  long cards = 0;
  int r = cs_read_first_card(&card);
  for (; r == 0; r = cs_read_next_card(&card), ++cards) {
    int got = cs_read_card_ext(&card, &ext);
    if (got == ERR_NOT_FOUND) continue;  // deleted meanwhile
    if (got != 0) {
      r = got;
      break;
    }
    Contact c{card_ext_value(card, ext, CX_FIRST), card_ext_value(card, ext, CX_LAST),
              card_ext_value(card, ext, CX_COMPANY), "", cards};
    std::vector<std::string> mails{card_ext_value(card, ext, CX_EMAIL)};
    for (const CardExtItem& i : ext.items)
      if (i.tag == CX_MAIL) mails.push_back(i.value);
    for (const std::string& mail : mails) {
      c.mail = mail;
      if (mail.empty() || !matches(c, words)) continue;
      if (cs_plain_address(mail)) {
        found->push_back(c);
      } else {
        std::string name = full_name(c);
        cs_fail("warning: " + (name.empty() ? "a card" : name) + " left out: \"" + mail +
                "\" is not a plain local@domain e-mail address");
      }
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
  std::vector<Contact> found;
  int result = find_cards(param, words, &found);
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  if (result != CS_OK) return result;

  std::string out;
  if (!alias_file) {
    std::string asked;
    for (const std::string& n : names) asked += (asked.empty() ? "" : " ") + n;
    // Cards, not addresses: a card may give several.
    size_t cards = 0;
    for (size_t i = 0; i < found.size(); ++i) cards += i == 0 || found[i].card != found[i - 1].card;
    out = "cardset: " + std::to_string(cards) + (cards == 1 ? " card" : " cards") +
          " with an e-mail address match \"" + asked + "\"\n";
  }
  out += cards_text(found, alias_file);
  if (!cs_print(stdout, out) || std::fflush(stdout) != 0)
    return cs_fail(std::string("standard output: write failed: ") + std::strerror(errno));
  return found.empty() ? CS_FAILED : CS_OK;
}
