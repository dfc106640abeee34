#!/usr/bin/env python3
"""Starts a command in a pseudo-terminal, in a session (and process group) of its own, answers
nothing, and keeps reading what it draws until a file holds every given word or the time is up;
then stops the whole process group by its id. Exit status 0 when the words were seen, 1 if not.
    client_pty.py SECONDS WATCHED_FILE SCREEN_LOG WORD... -- COMMAND ARGS...
"""
import os
import pty
import select
import signal
import sys
import time


def holds_all(path, words):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return False
    return all(w in text for w in words)


def stop(pid):
    # The child leads its own session, so its process group has its id: the client and every
    # server it spawned.
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            break
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return
            time.sleep(0.1)


def main():
    args = sys.argv[1:]
    split = args.index("--")
    seconds, watched, screen_log, words = float(args[0]), args[1], args[2], args[3:split]
    command = args[split + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen = False
    deadline = time.monotonic() + seconds
    with open(screen_log, "wb") as screen:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    break  # the terminal closed: the client ended
                if not data:
                    break
                screen.write(data)
            if holds_all(watched, words):
                seen = True
                break
    print(f"client pid {pid}: {'saw' if seen else 'did not see'} {' '.join(words)}; stopping it")
    stop(pid)
    return 0 if seen else 1


if __name__ == "__main__":
    sys.exit(main())
