#!/usr/bin/python3
"""Recording: the audio bridge capturing recorded speech at 48 kHz from a
device that does not pace and sending it denoised and resampled to the
client's rate, in multiples of real time; beside it, the same capture path
with neither (a client rate the bridge leaves alone). Steps: the denoiser and
the resampler alone on the same speech, per 40 ms period."""

import sys

import benchlib as B
from audio_roads import run

ROAD = "recording"
PERIODS = 750
PERIOD = 0.040   # seconds of sound per capture period


def main():
    s = run("audio/(recording|denoiser|resampler)")
    raw = PERIODS * PERIOD / B.percentile(s["recording.raw.whole"], 0.5)
    for rate, what in (("16000", "48 kHz -> denoise -> 16 kHz"),
                       ("8000", "48 kHz -> denoise -> 8 kHz"),
                       ("48000", "48 kHz -> denoise, no resampling")):
        speed = PERIODS * PERIOD / B.percentile(s["recording." + rate + ".whole"], 0.5)
        periods = s["recording." + rate]
        B.throughput(ROAD, what, speed, "x real time", "capture without DSP", raw,
                     ("min_value", 100), p50=B.percentile(periods, 0.5), p99=B.percentile(periods, 0.99))
    B.step(ROAD, "denoiser alone, per 40 ms period", s["recording.denoiser"])
    B.step(ROAD, "resampler to 16 kHz alone, per period", s["recording.resampler"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
