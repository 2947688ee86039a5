"""The shell commands a document gives, for tests that run them as written."""

import re


def shell_blocks(markdown, heading=None):
    """The ```sh blocks of the section that starts with `heading` (a whole
    line such as "### The ceremony"), up to the next heading of the same or a
    higher level; with no heading, every such block of the document. A "#"
    line inside a code block is a comment, not a heading. A block indented
    inside a list item loses the indentation of its opening fence only."""
    level = len(heading.split(" ")[0]) if heading else 0
    blocks, inside, fence, block, indent = [], heading is None, False, None, ""
    for line in markdown.splitlines():
        if line.strip().startswith("```"):
            if fence and block is not None:
                blocks.append("\n".join(block) + "\n")
            fence = not fence
            indent = line[:len(line) - len(line.lstrip())]
            block = [] if fence and inside and line.strip() == "```sh" else None
            continue
        if fence:
            if block is not None:
                block.append(line[len(indent):] if line.startswith(indent) else line)
            continue
        if heading and line == heading:
            inside = True
        elif heading and inside and re.match(r"#{1,%d} " % level, line):
            break
    return blocks
