#!/usr/bin/python3
"""Playback: PCM from the container's socket through the audio bridge to an
ALSA device that does not pace, in bytes per second, beside a raw socket copy
of the same bytes."""

import sys

import benchlib as B
from audio_roads import run

ROAD = "playback"
BYTES = 24 << 20
REAL_TIME = 48000 * 2 * 2   # bytes per second of 48 kHz stereo S16


def main():
    s = run("audio/playback")
    bridge = BYTES / B.percentile(s["playback.seconds"], 0.5)
    raw = BYTES / B.percentile(s["playback.seconds.raw"], 0.5)
    B.throughput(ROAD, "socket -> bridge -> ALSA (file over null)", bridge, "B/s",
                 "raw socket copy", raw, ("min_ratio", 0.5),
                 p50=B.percentile(s["playback.second"], 0.5), p99=B.percentile(s["playback.second"], 0.99))
    print("  %.0fx real time (the bridge), %.0fx (the raw copy); p50 and p99 are per second of sound"
          % (bridge / REAL_TIME, raw / REAL_TIME))
    return 0


if __name__ == "__main__":
    sys.exit(main())
