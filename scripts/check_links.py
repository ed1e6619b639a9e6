#!/usr/bin/env python3
"""Checks the relative links of Markdown files, as scripts/gates runs it.

    check_links.py <file.md>...

A link must name a file or directory that exists, relative to the page that
holds it; a fragment (#anchor) must name a heading of the page it leads to,
with the anchor that the hosting site derives from the heading's text. Links
with a scheme (https:, mailto:) are left alone, and so is anything inside
code, where brackets are code and not links. Prints one line per broken link
and exits 1 when there is any.
"""
import os
import re
import sys
import urllib.parse

FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^\s{0,3}#{1,6}\s+(.*?)(?:\s+#+)?\s*$")
CODE_SPAN = re.compile(r"(`+).+?\1")
# [text](target "title") and ![alt](target); the text may hold code spans,
# which are blanked out before this runs.
INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML_ANCHOR = re.compile(r"<a\s+(?:[^>]*\s)?(?:id|name)=\"([^\"]+)\"")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
# The hosting site's anchors for lines of a file that is not Markdown.
LINE_ANCHOR = re.compile(r"^L\d+(?:-L\d+)?$")


def prose_lines(text):
    """(line number, line) for each line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)
        elif fence is not None:
            if line.strip().startswith(fence[0] * len(fence)) and not line.strip(fence[0]).strip():
                fence = None
        else:
            yield number, line


def heading_anchor(heading):
    """The anchor of a heading: its text as shown, in lower case, without
    punctuation, blanks turned into hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links show their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML shows nothing of its tags
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in "-_ ")
    return text.replace(" ", "-")


def anchors_of(text):
    """Every anchor a page offers; a repeated heading gets -1, -2, ..."""
    anchors = set()
    seen = {}
    for _, line in prose_lines(text):
        anchors.update(HTML_ANCHOR.findall(line))
        match = ATX_HEADING.match(line)
        if not match:
            continue
        anchor = heading_anchor(match.group(1))
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        anchors.add(anchor if count == 0 else f"{anchor}-{count}")
    return anchors


def link_targets(text):
    """(line number, target) for each link outside code."""
    for number, line in prose_lines(text):
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            yield number, definition.group(1)
            continue
        for match in INLINE_LINK.finditer(CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)):
            yield number, match.group(1)


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def broken_links(page):
    """One message for each broken relative link of the page."""
    text = read(page)
    problems = []
    anchors = {}
    for number, target in link_targets(text):
        if not target or SCHEME.match(target) or target.startswith("//"):
            continue
        path, _, fragment = target.partition("#")
        path = urllib.parse.unquote(path)
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        where = f"{page}:{number}: {target}"
        if not os.path.exists(resolved):
            problems.append(f"{where}: no such file {resolved}")
            continue
        if not fragment:
            continue
        fragment = urllib.parse.unquote(fragment)
        if resolved.endswith(".md") and os.path.isfile(resolved):
            if resolved not in anchors:
                anchors[resolved] = anchors_of(read(resolved))
            if fragment not in anchors[resolved]:
                problems.append(f"{where}: no heading #{fragment} in {resolved}")
        elif not LINE_ANCHOR.match(fragment):
            problems.append(f"{where}: #{fragment} is no line of {resolved}")
    return problems


def main(pages):
    if not pages:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = [problem for page in pages for problem in broken_links(page)]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
