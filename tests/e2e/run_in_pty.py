#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal COLUMNS wide, as if at a terminal.

    run_in_pty.py COLUMNS SCREEN_FILE RAW_FILE COMMAND [ARGS...]

Standard input, output and error are all the terminal. RAW_FILE receives the
bytes the command wrote; SCREEN_FILE the lines that a terminal would show at
the end (carriage return, line feed, the erase to the end of the line
"ESC [ K" and wide characters applied, the East Asian ambiguous ones wide as
on a Chinese console; any other escape character is shown as
"\u241b", so that a test sees it). The exit
status is the command's.
"""
import fcntl
import os
import pty
import struct
import sys
import termios
import unicodedata


def width(ch):
    if unicodedata.combining(ch):
        return 0
    # As a Chinese console (code page 936) draws them: the ambiguous "·" and
    # "…" take two columns, as the wide characters do.
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F", "A") else 1


def screen_of(text, columns):
    lines = [[]]
    column = 0
    i = 0
    while i < len(text):
        ch = text[i]
        i += 1
        if ch == "\x1b" and text.startswith("[K", i):
            i += 2
            del lines[-1][column:]
            continue
        if ch == "\x1b":
            ch = "\u241b"
        if ch == "\r":
            column = 0
        elif ch == "\n":
            lines.append([])
            column = 0
        else:
            cells = lines[-1]
            w = width(ch)
            if column + w > columns:  # the terminal wraps
                lines.append([])
                cells = lines[-1]
                column = 0
            while len(cells) < column + w:
                cells.append(" ")
            cells[column] = ch
            if w == 2:
                cells[column + 1] = ""
            column += w
    return ["".join(cells).rstrip() for cells in lines]


def main():
    columns = int(sys.argv[1])
    screen_file, raw_file, command = sys.argv[2], sys.argv[3], sys.argv[4:]
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    raw = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        raw += chunk
    _, status = os.waitpid(pid, 0)
    with open(raw_file, "wb") as out:
        out.write(raw)
    with open(screen_file, "w", encoding="utf-8") as out:
        for line in screen_of(raw.decode("utf-8", "replace"), columns):
            out.write(line + "\n")
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
