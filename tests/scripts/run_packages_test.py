#!/usr/bin/python3
"""Every program that scripts/run.sh calls, and the scripts it calls call,
comes from a package of scripts/packages-build.txt (or from one that every
Debian system has: essential or of priority "required"), so that the run
command works on a fresh Debian 12 after it installed that list.

The scripts are read, not run: each simple command's first word (after
assignments and words such as `exec` or `!`), in command substitutions and
pipelines too, is a program unless it is a shell builtin, a keyword, a
function of the script or a path held in a variable (the repository's own
scripts, the program). `command -v NAME` only asks whether NAME is there.
The package of a program is the one dpkg says installed it.

Usage: run_packages_test.py SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

KEYWORDS = {
    "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "for", "in", "case", "esac",
    "function", "select", "time", "!", "{", "}", "[[", "]]", "coproc",
}
# Words that run the word after them.
PREFIXES = {"exec", "builtin"}
# Programs that run the word after their options.
RUNNERS = {"setsid", "env"}
# Commands whose further words are no commands.
NO_COMMAND = {"for", "select", "case"}


def builtins():
    out = subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True, text=True, check=True)
    return set(out.stdout.split())


def strip_comment(line):
    """The line without a comment (a '#' that starts a word, outside quotes)."""
    quote = None
    prev = " "
    for i, ch in enumerate(line):
        if quote:
            if ch == quote and (quote == "'" or prev != "\\"):
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#" and prev in " \t;&|(":
            return line[:i]
        prev = ch
    return line


def split_commands(text):
    """Simple commands of a script text: lists of raw words, with the text of
    every command substitution read as commands too."""
    commands = []
    words = []
    word = ""
    quote = None
    i = 0

    def end_word():
        nonlocal word
        if word:
            words.append(word)
        word = ""

    def end_command():
        nonlocal words
        end_word()
        if words:
            commands.append(words)
        words = []

    while i < len(text):
        ch = text[i]
        if quote == "'":
            word += ch
            if ch == "'":
                quote = None
            i += 1
            continue
        if ch == "\\" and i + 1 < len(text):
            if text[i + 1] == "\n":
                i += 2
                continue
            word += text[i:i + 2]
            i += 2
            continue
        if ch == "$" and text.startswith("$(", i) and not text.startswith("$((", i):
            # A command substitution: its text up to the matching ')'.
            depth, j, inner_quote = 1, i + 2, None
            while j < len(text) and depth:
                c = text[j]
                if inner_quote:
                    if c == inner_quote:
                        inner_quote = None
                elif c in "'\"":
                    inner_quote = c
                elif c == "(":
                    depth += 1
                elif c == ")":
                    depth -= 1
                j += 1
            commands.extend(split_commands(text[i + 2:j - 1]))
            word += "$SUBST"
            i = j
            continue
        if quote == '"':
            word += ch
            if ch == '"':
                quote = None
            i += 1
            continue
        if ch in "'\"":
            quote = ch
            word += ch
            i += 1
            continue
        if ch == "$" and text.startswith("${", i):
            j = text.find("}", i)
            word += text[i:j + 1]
            i = j + 1
            continue
        # `2>&1`, `>&2`, `&>file`: redirections, not an `&`.
        if ch == "&" and (word.endswith(">") or word.endswith("<") or text.startswith("&>", i)):
            word += ch
            i += 1
            continue
        if ch in " \t":
            end_word()
            i += 1
            continue
        if ch in "\n;&|(){}":
            # `name() {`: the function's name stays, as a definition.
            if ch == "(" and text.startswith("()", i):
                word += "()"
                i += 2
                continue
            # `name=(a b)`: an array, one word.
            if ch == "(" and word.endswith("="):
                j = text.find(")", i)
                word += text[i:j + 1]
                i = j + 1
                continue
            end_command()
            i += 1
            continue
        word += ch
        i += 1
    end_command()
    return commands


REDIRECT = re.compile(r"^[0-9]*(<<<|<<-?|&>>?|>>?&?|<&?|>\|)")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")


def programs_of(script_text, known):
    """(programs, functions) of a script."""
    text = "\n".join(strip_comment(line) for line in script_text.splitlines())
    commands = split_commands(text)
    functions = {w[0][:-2] for w in commands if w and w[0].endswith("()")}
    programs = set()
    for words in commands:
        if words[0] in NO_COMMAND:
            continue
        skip_next = False
        runner = False
        for n, word in enumerate(words):
            if skip_next:
                skip_next = False
                continue
            if runner and word.startswith("-"):
                continue
            if REDIRECT.match(word):
                # The target is the same word or the next one.
                if REDIRECT.sub("", word) == "":
                    skip_next = True
                continue
            if ASSIGNMENT.match(word) or word in KEYWORDS or word in PREFIXES:
                continue
            if word == "command":
                if n + 1 < len(words) and words[n + 1] in ("-v", "-V"):
                    break  # `command -v NAME`: only asks
                continue
            name = word.strip("'\"")
            if word.endswith("()") or name in functions:
                break
            if name.startswith("$") or name.startswith("/") or name.startswith("."):
                # A program held in a variable, or a path: the repository's
                # own scripts and the program; what `"${sudo[@]}"` holds runs
                # the next word.
                if name in ("${sudo[@]}",):
                    continue
                break
            if name in known:
                break
            programs.add(name)
            if name in RUNNERS:
                runner = True  # its options come first, then what it runs
                continue
            break
    return programs, functions


def package_of(program):
    path = shutil.which(program)
    if path is None:
        return None
    candidates = []
    for p in (path, os.path.realpath(path)):
        candidates += [p, re.sub(r"^/usr", "", p)]
    for p in candidates:
        out = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        if out.returncode == 0:
            return out.stdout.split(":", 1)[0].split(",")[0].strip()
    return None


def always_there(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Essential} ${Priority}", package], capture_output=True,
                         text=True)
    return out.returncode == 0 and (out.stdout.startswith("yes") or out.stdout.endswith("required"))


def listed(path):
    with open(path) as f:
        return {line.split()[0] for line in f if line.strip() and not line.lstrip().startswith("#")}


def missing_packages(scripts, package_list):
    """Lines "program (package)" for each program of `scripts` whose package
    is neither listed nor always there; "program (no package)" for one no
    package installed."""
    known = builtins()
    wanted = listed(package_list)
    missing = []
    for script in scripts:
        with open(script) as f:
            programs, _ = programs_of(f.read(), known)
        for program in sorted(programs):
            package = package_of(program)
            if package is None:
                missing.append(f"{os.path.basename(script)}: {program} (no package)")
            elif package not in wanted and not always_there(package):
                missing.append(f"{os.path.basename(script)}: {program} ({package})")
    return missing


def main():
    root = sys.argv[1]
    scripts_dir = os.path.join(root, "scripts")
    build_list = os.path.join(scripts_dir, "packages-build.txt")
    run_scripts = [os.path.join(scripts_dir, name) for name in ("run.sh", "setup.sh", "with-desktop.sh")]
    failures = []

    # The reader finds what a script calls: in pipelines, substitutions,
    # after assignments and `exec`, but not builtins, functions, variables
    # or what `command -v` only looks for.
    sample = r'''#!/usr/bin/env bash
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)  # dirname, in a substitution
cleanup() { kill 1 2>/dev/null || true; }
trap cleanup EXIT
LANG=C sort -u <<<"x" | uniq >/dev/null
if command -v nosuchprogram >/dev/null; then exec "$here/other.sh"; fi
out=$(printf '%s' "a;b" | sed -n 1p)
[ -n "$out" ] && echo "$out # not a comment" && cleanup
"${sudo[@]}" mkfifo /tmp/x
setsid -f xclock -display :1 &
env --default-signal=INT "$@" <&0 &
'''
    programs, _ = programs_of(sample, builtins())
    expected = {"dirname", "sort", "uniq", "sed", "mkfifo", "setsid", "xclock", "env"}
    if programs != expected:
        failures.append(f"the reader found {sorted(programs)} in the sample, not {sorted(expected)}")

    # A script that calls a program of a package off the list is named.
    with tempfile.TemporaryDirectory() as tmp:
        planted = os.path.join(tmp, "planted.sh")
        with open(planted, "w") as f:
            f.write("#!/usr/bin/env bash\nfor _ in 1 2; do\n  xdpyinfo >/dev/null 2>&1 && break\ndone\n")
        got = missing_packages([planted], build_list)
        if got != ["planted.sh: xdpyinfo (x11-utils)"]:
            failures.append(f"a call of xdpyinfo (x11-utils, not listed) gave {got}")

    # The run command's own scripts.
    for line in missing_packages(run_scripts, build_list):
        failures.append(f"{line} is not in scripts/packages-build.txt")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("run_packages_test: every program of the run command comes from its package list")
    return 0


if __name__ == "__main__":
    sys.exit(main())
