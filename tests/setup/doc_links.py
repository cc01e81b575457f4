#!/usr/bin/python3
"""Every link of README.md and docs/*.md to a file of the tree leads
somewhere: its file is there and, where it names a heading of a Markdown
file (#anchor), that file has the heading. Anchors as the code host makes
them: the heading's text lowercased, Markdown's marks and every punctuation
mark but '-' and '_' dropped, each blank a '-', and a repeated heading's
anchor numbered (-1, -2, ...). Links to other sites are not followed.

Usage: doc_links.py ROOT. Exit 1, with one line a broken link, on any."""
import os
import re
import sys

root = sys.argv[1]
LINK = re.compile(r"\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")


def anchor(heading):
    text = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", heading.strip())
    text = "".join(c for c in text.lower() if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            a = anchor(m.group(1))
            n = seen.get(a, 0)
            seen[a] = n + 1
            found.add(a if n == 0 else f"{a}-{n}")
    return found


broken = []
pages = [os.path.join(root, "README.md")]
docs = os.path.join(root, "docs")
pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
for page in pages:
    with open(page, encoding="utf-8") as f:
        text = f.read()
    for m in LINK.finditer(text):
        target = m.group(1)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
            continue
        path, _, name = target.partition("#")
        file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        line = text.count("\n", 0, m.start()) + 1
        where = f"{os.path.relpath(page, root)}:{line}: {target}"
        if not os.path.exists(file):
            broken.append(f"{where}: no such file")
        elif name and file.endswith(".md") and name not in anchors(file):
            broken.append(f"{where}: no such heading in {os.path.relpath(file, root)}")
if broken:
    print("links that lead nowhere:", file=sys.stderr)
    print("\n".join(broken), file=sys.stderr)
    sys.exit(1)
print(f"doc links: every link of the {len(pages)} pages leads to its file and heading")
