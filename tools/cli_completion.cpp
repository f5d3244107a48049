// The varnel command's shell completion, printed from the table of arguments: a bash function
// (also read by zsh through its bashcompinit) that completes the first-argument commands, every
// option, and the values an option takes: the names of the presets, the numbers of a short
// range, directories for DIR and files for FILE.
#include <stdio.h>

#include <string>

#include "tools/cli_impl.h"

namespace cli {
namespace {

// The largest range of a number whose values are offered one by one.
constexpr int32_t LISTED_RANGE = 10;

// Appends word to a list of words separated by spaces.
void add_word(std::string *words, const std::string &word) {
    if (!words->empty()) *words += ' ';
    *words += word;
}

// The words an option's value may be, as a compgen action; empty: nothing to offer.
std::string value_action(const option_spec &o) {
    const std::string value = o.value_name != nullptr ? o.value_name : "";
    if (o.kind == ARG_PRESET) {
        std::string words;
        for (const preset_spec &p : preset_table()) add_word(&words, p.name);
        return "-W '" + words + "'";
    }
    if (o.kind == ARG_NUMBER && o.hi - o.lo <= LISTED_RANGE) {
        std::string words;
        for (int32_t v = o.lo; v <= o.hi; ++v) add_word(&words, std::to_string(v));
        return "-W '" + words + "'";
    }
    if (value == "DIR") return "-d";
    if (value == "FILE") return "-f";
    return "";
}

}  // namespace

int show_bash_completion(const char *) {
    std::string options, firsts, cases;
    for (const option_spec &o : option_table()) {
        if (o.kind == ARG_NOTE) continue;
        std::string names = o.name;
        if (o.short_name != nullptr) names = std::string(o.short_name) + " " + names;
        if (o.kind == ARG_ACTION || o.kind == ARG_COMMAND) {
            add_word(&firsts, names);
            continue;
        }
        add_word(&options, names);
        if (o.value_name == nullptr) continue;
        std::string pattern = o.name;
        if (o.short_name != nullptr) pattern = std::string(o.short_name) + "|" + pattern;
        const std::string action = value_action(o);
        cases += "        " + pattern + ")\n";
        if (action.empty())
            cases += "            return ;;\n";
        else
            cases += "            COMPREPLY=($(compgen " + action + " -- \"$cur\")); return ;;\n";
    }
    printf(
        "# Completion of the varnel command's arguments for bash (made by varnel "
        "--help-completion).\n"
        "# zsh reads it too: autoload -U +X bashcompinit && bashcompinit, then source it.\n"
        "_varnel() {\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "    local at=$((COMP_CWORD - 1))\n"
        "    # \"--level=1\" comes as three words, \"--level\" \"=\" \"1\".\n"
        "    if [ \"$cur\" = \"=\" ]; then\n"
        "        cur=\"\"\n"
        "    elif [ \"$prev\" = \"=\" ]; then\n"
        "        at=$((COMP_CWORD - 2))\n"
        "        prev=\"${COMP_WORDS[at]}\"\n"
        "    fi\n"
        "    case \"$prev\" in\n"
        "%s"
        "    esac\n"
        "    local options=\"%s\"\n"
        "    if [ \"$at\" -eq 0 ]; then\n"
        "        options=\"$options %s\"\n"
        "    fi\n"
        "    case \"$cur\" in\n"
        "        -*) COMPREPLY=($(compgen -W \"$options\" -- \"$cur\")) ;;\n"
        "        *)\n"
        "            if [ \"$at\" -eq 0 ]; then\n"
        "                COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
        "            fi\n"
        "            COMPREPLY+=($(compgen -f -- \"$cur\")) ;;\n"
        "    esac\n"
        "}\n"
        "complete -o filenames -F _varnel varnel\n",
        cases.c_str(), options.c_str(), firsts.c_str(), firsts.c_str());
    return 0;
}

}  // namespace cli
