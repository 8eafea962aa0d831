#!/usr/bin/env python3
"""A manual page from a program's own --help and --version, so that the two never disagree.

  help_to_man.py PROGRAM OUTPUT [SEE_ALSO...]

The version in the page's footer is PROGRAM --version's when its --help offers one, else
"parvex".

The --help text is read in the layout parvex-db writes it:
  Usage: NAME SYNOPSIS...           the first line
  What it is. More of it.           its first sentence the NAME section's summary, the rest
  More paragraphs.                  DESCRIPTION
  Heading:                          a section of its own (COMMANDS)
    entry                           two blanks in: a tagged paragraph
        its text                    six blanks in: the entry's text, kept as laid out
  Exit status: ...                  EXIT STATUS; any other later paragraph goes to NOTES
"""
import subprocess
import sys


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def paragraphs(lines):
    block = []
    for line in lines:
        if line.strip():
            block.append(line)
        elif block:
            yield block
            block = []
    if block:
        yield block


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: help_to_man.py PROGRAM OUTPUT [SEE_ALSO...]\n")
        return 2
    program, output, see_also = argv[1], argv[2], argv[3:]
    text = subprocess.run([program, "--help"], check=True, capture_output=True, text=True,
                          timeout=60).stdout
    version = "parvex"
    if "--version" in text:  # never run a program with an option it would take for a PATH
        version = subprocess.run([program, "--version"], check=True, capture_output=True,
                                 text=True).stdout.strip()
    lines = text.rstrip("\n").split("\n")
    usage = lines[0]
    if not usage.startswith("Usage: "):
        sys.stderr.write("help_to_man.py: %s --help does not begin with Usage:\n" % program)
        return 1
    name, _, synopsis = usage[len("Usage: "):].partition(" ")
    blocks = list(paragraphs(lines[1:]))
    first = " ".join(l.strip() for l in blocks[0])
    end = first.find(". ")
    summary, rest = (first, "") if end < 0 else (first[:end], first[end + 2:])
    summary = summary.rstrip(".")
    out = [
        '.\\" Made by cmake/help_to_man.py from %s --help: edit the program, not this page.' % name,
        '.TH %s 1 "" "%s" "User Commands"' % (roff(name.upper()), roff(version)),
        ".SH NAME",
        "%s \\- %s" % (roff(name), roff(summary[0].lower() + summary[1:])),
        ".SH SYNOPSIS",
        ".B %s" % roff(name),
        roff(synopsis),
        ".SH DESCRIPTION",
    ] + ([roff(rest)] if rest else [])
    notes = []
    section_open = False
    for block in blocks[1:]:
        first = block[0]
        if not first.startswith(" ") and first.endswith(":") and len(block) > 1:
            out.append(".SH %s" % roff(first[:-1].upper()))
            section_open = True
            body = []
            for line in block[1:]:
                if line.startswith("  ") and not line.startswith("   "):
                    if body:
                        out += [".nf"] + body + [".fi"]
                        body = []
                    out += [".TP", ".B %s" % roff(line.strip())]
                else:
                    body.append(roff(line[6:] if line.startswith("      ") else line.strip()))
            if body:
                out += [".nf"] + body + [".fi"]
        elif first.startswith("Exit status"):
            out += [".SH EXIT STATUS", roff(" ".join(l.strip() for l in block))]
        elif section_open:
            notes.append(roff(" ".join(l.strip() for l in block)))
        else:
            out += [".PP", roff(" ".join(l.strip() for l in block))]
    if notes:
        exit_at = next((i for i, l in enumerate(out) if l == ".SH EXIT STATUS"), len(out))
        out[exit_at:exit_at] = [".SH NOTES"] + [p for n in notes for p in (".PP", n)][1:]
    if see_also:
        out += [".SH SEE ALSO", ",\n".join(".BR %s (1)" % roff(s) for s in see_also)]
    with open(output, "w") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
