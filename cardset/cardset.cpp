// cardset: the shell tool that makes and inspects card file sets. Its table of
// commands, the usage texts and the whole program as cs_main.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "cardset.h"
#include "cs_check.h"
#include "cs_transfer.h"

namespace {

const CsCommand commands[] = {
    {"init", "[DIR] [--demo] [--group NAME]",
     "make a new card file set in DIR (default: here); --group: for the users of group NAME",
     cs_init, "cardset init ~/cards --demo"},
    {"upgrade", "[DIR]",
     "give a set made before the extended card its files, so that cards keep every value",
     cs_upgrade, "cardset upgrade ~/cards"},
    {"make", "PARAMFILE [--node-size BYTES]", "make, empty, every file a parameter file names",
     cs_make, "cardset make other/ORVANE.DDL --node-size 1024"},
    {"import", "[DIR] FILE [--format vcard|ldif|csv|comma] [--strict] [--truncate] [--update]",
     "add the cards of a vCard, LDIF or CSV file (or the Comma layout)", cs_import,
     "cardset import ~/cards contacts.vcf"},
    {"export",
     "[DIR] --layout ascii|comma|mail|csv|vcard|ldif [-o FILE | --dir FOLDER] "
     "[--vcard-version 3.0|4.0] [--encoding utf-8] [--skip-damaged]",
     "write every card in key order (standard output by default)", cs_export,
     "cardset export ~/cards --layout vcard -o cards.vcf"},
    {"query", "[DIR] WORDS... [--layout mutt-alias]",
     "cards whose names, company or e-mail hold every word, for mail clients", cs_query,
     "cardset query ~/cards greta ashcombe"},
    {"rebuild", "[DIR]", "make every index of the set again from its data files", cs_rebuild,
     "cardset rebuild ~/cards"},
    {"stats", "[DIR]", "records, keys, index depth, nodes and fill, file sizes", cs_stats,
     "cardset stats ~/cards"},
    {"check", "[DIR]", "verify every file of the set; report each problem", cs_check,
     "cardset check ~/cards"},
    {"dump", "[DIR] INDEX | [DIR] --extended",
     "list every key of index INDEX in key order, with its record; or every extended record",
     cs_dump, "cardset dump ~/cards 1"},
};

void print_usage(std::FILE* out) {
  std::fprintf(out, "usage: cardset COMMAND [ARGS]\n\ncommands:\n");
  for (const CsCommand& c : commands)
    std::fprintf(out, "  cardset %s %s\n      %s\n", c.name, c.usage, c.summary);
  std::fprintf(out,
               "\nexample:\n  cardset init ~/cards --demo && cd ~/cards && orvane\n\n"
               "cardset COMMAND --help shows one command; cardset(1) tells the rest.\n");
}

}  // namespace

int cs_fail(const std::string& message) {
  cs_print(stderr, "cardset: " + message + "\n");
  return CS_FAILED;
}

int cs_usage_error(const char* command) {
  for (const CsCommand& c : commands)
    if (std::strcmp(c.name, command) == 0)
      std::fprintf(stderr, "usage: cardset %s %s\n", c.name, c.usage);
  return CS_USAGE;
}

namespace {

int run_command(int argc, char** argv) {
  if (argc < 2) {
    print_usage(stderr);
    return CS_USAGE;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_usage(stdout);
    return CS_OK;
  }
  if (name == "--version") {
    std::printf("cardset %s\n", ORVANE_VERSION);
    return CS_OK;
  }
  for (const CsCommand& c : commands) {
    if (name != c.name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const std::string& a : args) {
      if (a == "--help" || a == "-h") {
        std::printf("usage: cardset %s %s\n    %s\nexample:\n    %s\n", c.name, c.usage, c.summary,
                    c.example);
        return CS_OK;
      }
    }
    return c.run(args);
  }
  cs_printf(stderr, "cardset: unknown command '%s'\n", name.c_str());
  print_usage(stderr);
  return CS_USAGE;
}

}  // namespace

int cs_main(int argc, char** argv) {
  // Beyond the file-size limit a write is to fail like any other (and the
  // scratch file be removed), not kill the program.
  std::signal(SIGXFSZ, SIG_IGN);
  // Whatever runs out of memory ends here, between two changes of the set,
  // with a word that needs no memory of its own.
  try {
    return run_command(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("cardset: out of memory\n", stderr);
    return CS_FAILED;
  }
}
