// make_docs: hid_station's man page and bash completion, made at build time from the tables its
// --help prints, so that neither can miss a command or an option.
//   make_docs man TEMPLATE OUTPUT   the page: TEMPLATE's prose, with its lines ".\" COMMANDS",
//                                   ".\" OPTIONS" and ".\" EXIT STATUS" replaced by the tables
//   make_docs bash OUTPUT           the completion script
#include "station_args.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Text as roff shows it literally: hyphens as minus signs (options are typed so), backslashes
// escaped, and no line taken for a request.
std::string roff(const std::string &text) {
    std::string out;
    // The first character counts as a line start too, since callers put the result right after a
    // newline.
    bool line_start = true;
    for (char c : text) {
        // A leading dot or apostrophe would make roff read the line as a request; the zero-width
        // \& in front hides it, so ".x" comes out as "\&.x".
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

// Each command becomes a tagged paragraph: the synopsis in bold, then its text with line breaks
// kept between .nf and .fi. The text must end in a newline, or the .fi would join its last line
// and not be seen as a request.
std::string man_commands(const StationDocs &docs) {
    std::string out;
    for (const CommandDoc &command : docs.commands)
        out += ".TP\n.B " + roff(command.synopsis) + "\n.nf\n" + roff(command.text) + ".fi\n";
    return out;
}

std::string man_page(const std::string &template_text, const StationDocs &docs) {
    std::istringstream in(template_text);
    std::string out, line;
    // Template lines are already roff and pass through unescaped; only the table texts go through
    // roff(). A marker must match its whole line: with a trailing space it is copied as an
    // ordinary roff comment and no table appears.
    while (std::getline(in, line)) {
        if (line == ".\\\" COMMANDS")
            out += man_commands(docs);
        else if (line == ".\\\" OPTIONS")
            out += ".nf\n" + roff(docs.common_options) + ".fi\n";
        else if (line == ".\\\" EXIT STATUS")
            out += ".nf\n" + roff(docs.exit_statuses) + ".fi\n";
        else
            out += line + "\n";
    }
    return out;
}

std::string words(const std::vector<std::string> &list) {
    std::string out;
    for (const std::string &word : list)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

// The script finds the command among the words already typed, then chooses what to offer for the
// current word. Words are pasted into quoted shell strings unescaped, so they must hold no quotes
// or spaces.
std::string bash_completion(const StationDocs &docs) {
    std::vector<std::string> commands, common, valued;
    for (const CommandDoc &command : docs.commands)
        commands.push_back(command.word);
    for (const OptionDoc &option : docs.options) {
        if (option.common)
            common.push_back(option.word);
        if (option.takes_value)
            valued.push_back(option.word);
    }
    // The slice leaves out the program name and the word being completed. The spaces around
    // $commands and $word make only whole words match, so part of a command's name is not taken
    // for it.
    std::string out = "# bash completion for hid_station, made from its --help tables\n"
                      "_hid_station() {\n"
                      "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                      "    local commands='" +
                      words(commands) +
                      "'\n"
                      "    local command='' word\n"
                      "    for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
                      "        case \" $commands \" in *\" $word \"*) command=$word; break ;; "
                      "esac\n"
                      "    done\n"
                      "    case $prev in\n"
                      "    " +
                      [&] {
                          // Alternatives of one case pattern, as in "--a|--b": after an option
                          // that takes a value the script offers file names and returns before
                          // looking at options or commands.
                          std::string cases;
                          for (const std::string &option : valued)
                              cases += (cases.empty() ? "" : "|") + option;
                          return cases;
                      }() +
                      ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
                      "    esac\n"
                      "    local options='" +
                      words(common) +
                      "'\n"
                      "    case $command in\n";
    // A command's own options are added to the common ones; a command without any gets no arm and
    // keeps just the common ones.
    for (const CommandDoc &command : docs.commands)
        if (!command.options.empty())
            out += std::string("    ") + command.word + ") options=\"$options " +
                   words(command.options) + "\" ;;\n";
    // The dash is tested first, so options are offered even before a command is typed.
    out += "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    elif [[ -z $command ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F _hid_station hid_station\n";
    return out;
}

bool write_file(const char *path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing flushes the buffered text, so the test below also catches a write that fails only
    // then, as on a full disk. A failed open shows there too.
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_docs: can't write %s\n", path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    StationDocs docs = station_docs();
    if (argc == 4 && std::strcmp(argv[1], "man") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The test is on the input stream because inserting an empty file sets the fail bit on
        // text, not on in: an empty template gives an empty page, not an error.
        if (!in) {
            std::fprintf(stderr, "make_docs: can't read %s\n", argv[2]);
            return 2;
        }
        return write_file(argv[3], man_page(text.str(), docs)) ? 0 : 2;
    }
    if (argc == 3 && std::strcmp(argv[1], "bash") == 0)
        return write_file(argv[2], bash_completion(docs)) ? 0 : 2;
    std::fprintf(stderr, "usage: make_docs man TEMPLATE OUTPUT | make_docs bash OUTPUT\n");
    return 2;
}
