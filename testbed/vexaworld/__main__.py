"""python3 -m vexaworld run [--xvfb] [--no-libvexa] -- CMD...

Runs CMD inside a fresh world with the world's environment and exits with
its code; the world is stopped either way.
"""

import argparse
import signal
import sys

from .world import World

# Our own failures, kept apart from CMD's codes as env(1) and friends do.
EXIT_WORLD_FAILED = 125


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vexaworld")
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run a command inside a fresh world")
    run.add_argument("--xvfb", action="store_true", help="start an X server first")
    run.add_argument("--no-libvexa", action="store_true",
                     help="leave /usr/lib/libvexa.so absent")
    run.add_argument("cmd", nargs=argparse.REMAINDER, metavar="-- CMD...")
    args = parser.parse_args(argv)
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        parser.error("run: no command given")

    def on_term(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_term)

    world = World(libvexa=not args.no_libvexa, xvfb=args.xvfb)
    try:
        world.start()
    except Exception as e:
        print("vexaworld: %s" % e, file=sys.stderr)
        return EXIT_WORLD_FAILED
    code = EXIT_WORLD_FAILED
    try:
        proc = world.spawn(cmd)
        while True:
            try:
                code = proc.wait()
                break
            except KeyboardInterrupt:
                continue   # CMD got the Ctrl-C as well; its exit decides
        if code < 0:
            code = 128 - code
    except OSError as e:
        print("vexaworld: cannot run %s: %s" % (cmd[0], e), file=sys.stderr)
    finally:
        try:
            world.stop()
        except Exception as e:
            print("vexaworld: %s" % e, file=sys.stderr)
            if code == 0:
                code = EXIT_WORLD_FAILED
    return code


if __name__ == "__main__":
    sys.exit(main())
