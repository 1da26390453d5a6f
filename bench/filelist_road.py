#!/usr/bin/python3
"""File lists and other container events: one EventSequence written on the
manager's event socket until its hub signal is delivered on the main thread,
beside the same bytes through a socketpair read by a plain thread that wakes
the main thread the same way (bench_event_channel, in-process).

The 8 KB file list is as large as one read of the event socket carries."""

import statistics
import sys

import benchlib as B

ROAD = "filelist"


def main():
    B.require_build()
    inside, outside = B.samples_file()
    B.run_benchmark([B.program("bench_event_channel")], extra_env={"VEXA_BENCH_SAMPLES": inside})
    s = B.read_samples(outside)
    for event, what, target in (("event_files8k", "8 KB file list -> hub signal", ("max_ratio", 2.0)),
                                ("event_small", "notification -> hub signal", None)):
        times = s[event + ".channel"]
        B.latency(ROAD, what, times, "socketpair + wake", s[event + ".socketpair"], target,
                  rate=(1.0 / statistics.mean(times), "events/s"))
        # The road's steps in its order; not every event has every one.
        for series, step in (("copies", "chunk copies: buffer -> vector -> string"),
                             ("parse", "protobuf parse alone"),
                             ("parse_reused", "protobuf parse into the reused message"),
                             ("handler", "handler: files list to signal values"),
                             ("freed", "list freed after the emit (off the road)"),
                             ("parser", "parser: chunk to signal, no receiver"),
                             ("parser_queued", "parser: chunk to signal queued to a thread"),
                             ("emitted", "on the road: write -> signal emitted"),
                             ("handover", "on the road: emitted -> main thread")):
            if event + "." + series in s:
                B.step(ROAD, step, s[event + "." + series])
    return 0


if __name__ == "__main__":
    sys.exit(main())
