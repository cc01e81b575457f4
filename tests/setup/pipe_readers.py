#!/usr/bin/python3
"""No shell script of the tree pipes into a reader that may quit before its
input ends: a grep that stops at its first match (-q, --quiet, --silent, -m,
-l, -L, wherever the option stands: GNU grep takes options after the
pattern too), head (but for "all but the last N"), a sed script that quits
(q, Q), an awk program that exits before its END, dd with a count, the read
builtin. The writer's next write then gets SIGPIPE, and under pipefail the
pipeline fails though the line was there, the more often the more writes
the writer makes (nft lists a table in dozens) and the busier the machine.
What is to be matched is captured first: grep -q X <<< "$(cmd)".

The reader is found whatever the spelling: after | or |&, behind
assignments (LC_ALL=C), wrappers (env, command, exec, timeout, nice, stdbuf,
sudo), a group's { or (, a !, a path or a backslash on its name.

Scripts: the .sh files and the files whose first line starts a shell, under
tests/, tools/ and .ci/ (heredocs of scripts they write, and code in quoted
strings, included: a pipe in quotes counts where a blank follows it, as in
code, not in a pattern such as 'a|b'). A line continued by a backslash or
ending in a pipe is read with the next; a comment is no code.

Usage: pipe_readers.py ROOT. First the checker's own table of spellings
(each must be found or passed as it says), then the tree. Exit 1, with one
line a pipeline, on any."""
import os
import re
import sys

STOPS_EARLY = {"--quiet", "--silent", "--max-count", "--files-with-matches", "--files-without-match"}
# grep's short options whose argument follows (in the same word or the next),
# and its long ones that take the next word when written without '='.
WITH_ARGUMENT = set("efmABCdD")
LONG_WITH_ARGUMENT = {"--regexp", "--file", "--max-count", "--after-context", "--before-context", "--context",
                      "--devices", "--directories", "--binary-files", "--label", "--include", "--exclude",
                      "--exclude-dir", "--exclude-from", "--color", "--colour", "--group-separator"}
# Commands that run the words after them (their options, and the ones of
# those that take an argument; the number of words after the options that
# are theirs, as timeout's duration).
WRAPPERS = {
    "env": ("uCS", {"--unset", "--chdir", "--split-string"}, 0),
    "command": ("", set(), 0),
    "exec": ("a", set(), 0),
    "builtin": ("", set(), 0),
    "nohup": ("", set(), 0),
    "time": ("", set(), 0),
    "nice": ("n", {"--adjustment"}, 0),
    "ionice": ("cnpP", {"--class", "--classdata", "--pid", "--pgid"}, 0),
    "stdbuf": ("ioe", {"--input", "--output", "--error"}, 0),
    "timeout": ("sk", {"--signal", "--kill-after"}, 1),
    "sudo": ("CDghpRUTu", {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--other-user",
                           "--command-timeout", "--user"}, 0),
}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")


def words_of(text):
    """The words of one simple command at the start of text, unquoted (a
    quoted part keeps its text, an expansion its own), up to what ends the
    command: ; & | ) or a newline outside quotes, a comment, or a quote that
    is not closed (the end of the string the command stands in).
    Redirections and their targets are left out."""
    words, word, i, n, started = [], "", 0, len(text), False

    def closing(quote, at):
        j = at + 1
        while j < n:
            if text[j] == "\\" and quote == '"':
                j += 2
                continue
            if text[j] == quote:
                return j
            j += 1
        return -1

    def nested(at):
        """The end of $( ... ) or ${ ... } opened at text[at]."""
        opening, close = text[at + 1], ")" if text[at + 1] == "(" else "}"
        depth, j = 0, at + 1
        while j < n:
            c = text[j]
            if c in "'\"":
                end = closing(c, j)
                if end < 0:
                    return -1
                j = end
            elif c == opening:
                depth += 1
            elif c == close:
                depth -= 1
                if depth == 0:
                    return j
            j += 1
        return -1

    while i < n:
        c = text[i]
        if c in " \t\n":
            if started:
                words.append(word)
                word, started = "", False
            if c == "\n":
                break
            i += 1
        elif c == "\\":
            word += text[i + 1:i + 2]
            started = True
            i += 2
        elif c in "'\"":
            end = closing(c, i)
            if end < 0:
                break
            word += text[i + 1:end]
            started = True
            i = end + 1
        elif c == "$" and text[i + 1:i + 2] in ("(", "{"):
            end = nested(i)
            if end < 0:
                break
            word += text[i:end + 1]
            started = True
            i = end + 1
        elif c == "#" and not started:
            break
        elif c in "<>" or (c == "&" and text[i + 1:i + 2] == ">"):
            # A redirection (a number before it was no word): its operator,
            # then its target, which may follow a blank.
            if word.isdigit():
                word, started = "", False
            i += re.match(r"&>>|&>|<<<|<<-|<<|<>|>>|>\||<&|>&|<|>", text[i:]).end()
            while i < n and text[i] in " \t":
                i += 1
            while i < n and text[i] not in " \t\n;&|)":
                if text[i] in "'\"":
                    end = closing(text[i], i)
                    i = n if end < 0 else end
                i += 1
        elif c in ";&|)":
            break
        else:
            word += c
            started = True
            i += 1
    if started:
        words.append(word)
    return words


def parse(words, shorts, longs, permute):
    """A command's words as getopt reads them: (its options, its operands).
    Each option as "-x" (each letter of a cluster) or "--name"; the argument
    of one that takes it (shorts: letters; longs: long options that take
    the next word) goes with it. Options end at "--", and at the first
    operand unless permute (GNU's way: options after operands too)."""
    found, operands, words = [], [], list(words)
    while words:
        w = words.pop(0)
        if w == "--":
            return found, operands + words
        if not w.startswith("-") or w == "-":
            operands.append(w)
            if not permute:
                return found, operands + words
            continue
        if w.startswith("--"):
            key = w.split("=", 1)[0]
            found.append(key)
            if "=" not in w and key in longs and words:
                words.pop(0)
            continue
        for k, c in enumerate(w[1:], 1):
            found.append("-" + c)
            if c in shorts:
                if k == len(w) - 1 and words:
                    words.pop(0)
                break
    return found, operands


def reader(words):
    """The command that reads the pipe, its name bare, and its words."""
    while words:
        name = words[0]
        if name in ("{", "(", "!") or ASSIGNMENT.match(name):
            words = words[1:]
            continue
        name = os.path.basename(name)
        if name in WRAPPERS:
            shorts, longs, operands = WRAPPERS[name]
            _, rest = parse(words[1:], shorts, longs, False)
            if name == "env":
                while rest and ASSIGNMENT.match(rest[0]):
                    rest = rest[1:]
            words = rest[operands:]
            continue
        return name, words[1:]
    return None, []


def grep_stops(words):
    """Any of grep's options, before or after its pattern, stops it early."""
    found, _ = parse(words, WITH_ARGUMENT, LONG_WITH_ARGUMENT, True)
    return any(o in STOPS_EARLY or o in ("-q", "-l", "-L", "-m") for o in found)


def head_stops(words):
    """head stops early unless its count is "all but the last N"."""
    count = None
    while words:
        w = words.pop(0)
        if w in ("-n", "-c", "--lines", "--bytes") and words:
            count = words.pop(0)
        elif re.match(r"^-[nc].", w):
            count = w[2:]
        elif w.startswith(("--lines=", "--bytes=")):
            count = w.split("=", 1)[1]
        elif re.match(r"^-[0-9]", w):
            count = w[1:]
    return not (count or "").startswith("-")


def sed_stops(words):
    """A sed script with a q or Q command."""
    scripts, rest = [], []
    while words:
        w = words.pop(0)
        if w in ("-e", "--expression") and words:
            scripts.append(words.pop(0))
        elif w.startswith("--expression="):
            scripts.append(w.split("=", 1)[1])
        elif re.match(r"^-[a-zA-Z]*e.", w):
            scripts.append(w[w.index("e") + 1:])
        elif w in ("-f", "--file", "-l", "--line-length"):
            words[:1] = []
        elif not w.startswith("-") or w == "-":
            rest.append(w)
    if not scripts and rest:
        scripts = rest[:1]
    return any(re.search(r"(^|[;{}\s0-9$/])[qQ]\s*[0-9]*\s*($|[;}\n])", s) for s in scripts)


def awk_stops(words):
    """An awk program that exits outside its END (before its input ends)."""
    program = None
    while words:
        w = words.pop(0)
        if w in ("-F", "-v", "--assign", "--field-separator") and words:
            words.pop(0)
        elif w in ("-f", "--file"):
            return False
        elif not w.startswith("-"):
            program = w
            break
    if program is None:
        return False
    # END's block taken out, braces counted.
    m = re.search(r"\bEND\s*{", program)
    while m:
        depth, j = 1, m.end()
        while j < len(program) and depth:
            depth += {"{": 1, "}": -1}.get(program[j], 0)
            j += 1
        program = program[:m.start()] + program[j:]
        m = re.search(r"\bEND\s*{", program)
    return re.search(r"\bexit\b", program) is not None


def stops_early(name, words):
    if name in ("grep", "egrep", "fgrep"):
        return grep_stops(list(words))
    if name == "head":
        return head_stops(list(words))
    if name == "sed":
        return sed_stops(list(words))
    if name in ("awk", "gawk", "mawk", "nawk"):
        return awk_stops(list(words))
    if name == "dd":
        return any(w.startswith("count=") for w in words)
    return name == "read"


def pipes(code):
    """The text after each pipe (| or |&, not ||) of a line of code: outside
    quotes any, inside them one that a blank follows; none in a comment."""
    quote, i, n = None, 0, len(code)
    while i < n:
        c = code[i]
        if c == "\\" and quote != "'":
            i += 2
            continue
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or code[i - 1] in " \t;"):
            return
        if c == "|":
            if code[i + 1:i + 2] == "|":
                i += 2
                continue
            after = i + (2 if code[i + 1:i + 2] == "&" else 1)
            if not quote or code[after:after + 1] in (" ", "\t"):
                yield code[after:]
        i += 1


def early_readers(code):
    """The readers of the line's pipes that stop early (their names)."""
    found = []
    for rest in pipes(code):
        name, words = reader(words_of(rest))
        if name and stops_early(name, words):
            found.append(name)
    return found


def is_shell(path):
    if path.endswith(".sh"):
        return True
    try:
        with open(path, "rb") as f:
            first = f.readline()
    except OSError:
        return False
    return first.startswith(b"#!") and re.search(rb"\b(ba|da)?sh\b", first) is not None and b"python" not in first


def logical_lines(text):
    """(first line number, code) with continued lines joined, comment lines
    aside."""
    start, parts = None, []
    for n, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("#"):
            continue
        start = start or n
        code = line.rstrip()
        if code.endswith("\\"):
            parts.append(code[:-1])
            continue
        parts.append(code)
        if (code.endswith("|") and not code.endswith("||")) or code.endswith("|&"):
            continue
        yield start, " ".join(parts)
        start, parts = None, []
    if parts:
        yield start, " ".join(parts)


# The checker's own table: (script text, whether a pipe into an early
# reader is in it).
SPELLINGS = [
    ("nft list table inet t | grep -q chain", True),
    ("ip route |& grep -q default", True),
    ("ip route | LC_ALL=C grep -q default", True),
    ("ip route | grep default -q", True),
    ("ip route | grep -E 'a|b' --quiet", True),
    ("ip route | grep -m1 default", True),
    ("ip route | grep -m 1 default", True),
    ("ip route | grep --max-count=1 default", True),
    ("ip route | grep -vm1 default", True),
    ("ls | grep -l x", True),
    ("ip route | /usr/bin/grep -q default", True),
    ("ip route | \\grep -q default", True),
    ("ip route | command grep -q default", True),
    ("ip route | env -u X LC_ALL=C grep -q default", True),
    ("ip route | timeout -s KILL 5 grep -q default", True),
    ("ip route | sudo -u nobody grep -q default", True),
    ("ip route | { grep -q default; }", True),
    ("if ! ip route | ! grep -q default; then :; fi", True),
    ("ip route | head -3", True),
    ("ip route | head -n1", True),
    ("ip route | head -n 1 2>/dev/null", True),
    ("ip route | head", True),
    ("ip route | head -c 10", True),
    ("ip route | sed q", True),
    ("ip route | sed 1q", True),
    ("ip route | sed -n '/via/{p;q}'", True),
    ("ip route | awk '{print $1; exit}'", True),
    ("ip route | read -r first", True),
    ("ip route | dd bs=1 count=4 2>/dev/null", True),
    ("x=$(ip route | head -1)", True),
    ("ip route |\n    grep -q default", True),
    ("ip route \\\n    | grep -q default", True),
    ("bash -c 'ip route | grep -q default'", True),
    ('sh -c "ip route | grep -q \\"$want\\""', True),
    ("ip route 2>&1 | grep -q default", True),
    ("ip route | sort -u | head -1", True),
    ("grep -q default <<< \"$(ip route)\"", False),
    ("ip route || grep -q default file", False),
    ("ip route | grep -c default", False),
    ("ip route | grep default", False),
    ("ip route | grep -e -q", False),
    ("ip route | grep -- -q", False),
    ("ip route | grep -E 'a|head'", False),
    ("ip route | head -n -3", False),
    ("ip route | head -c -1", False),
    ("ip route | sed 's/q/x/'", False),
    ("ip route | sed -n '$p'", False),
    ("ip route | awk 'END { exit n }'", False),
    ("ip route | awk '{print}'", False),
    ("ip route | grep default; other -q", False),
    ("ip route | grep default && other -q", False),
    ("ip route | grep default 2>/dev/null | sort -u", False),
    ("ip route | grep default # head", False),
    ("echo done  # see ip route | head -1", False),
    ("ip route | while read -r line; do :; done", False),
]


def table_misses():
    misses = []
    for text, early in SPELLINGS:
        got = any(early_readers(code) for _, code in logical_lines(text))
        if got != early:
            misses.append(f"{'missed' if early else 'taken for one'}: {text!r}")
    return misses


misses = table_misses()
if misses:
    print("the checker's own table of spellings fails:", file=sys.stderr)
    print("\n".join(misses), file=sys.stderr)
    sys.exit(1)

root = sys.argv[1]
found = []
for top in ("tests", "tools", ".ci"):
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in sorted(files):
            path = os.path.join(folder, name)
            if not is_shell(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for n, code in logical_lines(text):
                if early_readers(code):
                    found.append(f"{os.path.relpath(path, root)}:{n}: {code.strip()}")
if found:
    print("pipelines into a reader that may stop before its input ends (capture the output first):", file=sys.stderr)
    print("\n".join(found), file=sys.stderr)
    sys.exit(1)
print("pipe readers: no script pipes into a reader that stops before its input ends")
