#!/usr/bin/python3
"""Writes the small scored tree that tests/test_metrics.cpp holds the tool's scorer to.

    generate.py [DIR]                 DIR (default: this script's directory) gets
                                      gt/SEQ/gt.txt, gt/SEQ/seqinfo.ini and results/SEQ.txt
    generate.py [DIR] --expected SCORER
                                      also runs SCORER (a MOTChallenge scorer taking
                                      --root GT_ROOT --rule mot15|mot17 RES_ROOT --json FILE)
                                      for both rules and writes DIR/expected.json:
                                      {"mot15": {...}, "mot17": {...}}, each as SCORER writes it

Seeded: the same files on every run. The ground truth carries MOT17's columns (frame, id,
box, consider, class, visibility) with pedestrians, the distractor classes 2, 7, 8 and 12,
vehicles, consider-0 pedestrians and rows beyond seqLength; the results have misses, jitter,
id switches, false alarms, boxes on distractors and crossings, so that every step of both
rules and every count is exercised.
"""
import json
import os
import random
import subprocess
import sys
import tempfile

SEED = 20270103
# name, frames (seqLength), objects, false alarms per frame (mean), image width
SEQUENCES = [("synth-a", 40, 14, 0.5, 640), ("synth-b", 30, 9, 0.2, 480),
             ("synth-c", 35, 11, 1.0, 800)]
# The classes drawn for an object and their weights: pedestrians mostly.
CLASSES = [(1, 70), (2, 5), (7, 8), (8, 6), (12, 4), (3, 4), (4, 3)]


def num(v):
    return ("%.2f" % v).rstrip("0").rstrip(".")


def make_sequence(rng, frames, objects, alarms, width):
    gt, res = [], []
    next_track = 1
    for oid in range(1, objects + 1):
        cls = rng.choices([c for c, _ in CLASSES], [w for _, w in CLASSES])[0]
        consider = 1 if cls == 1 else 0
        if cls == 1 and rng.random() < 0.1:
            consider = 0
        if cls != 1 and rng.random() < 0.1:
            consider = 1
        first = rng.randint(1, frames // 2)
        last = min(frames + 3, first + rng.randint(frames // 3, frames))
        w = rng.uniform(20, 60)
        h = w * rng.uniform(1.8, 2.6)
        x, y = rng.uniform(0, width - w), rng.uniform(0, 200)
        vx, vy = rng.uniform(-6, 6), rng.uniform(-1, 1)
        track = next_track
        next_track += 1
        # Some objects are seldom found (mostly lost), most are found often.
        detect = rng.uniform(0.1, 0.3) if rng.random() < 0.2 else rng.uniform(0.7, 0.95)
        for f in range(first, last + 1):
            x += vx + rng.gauss(0, 0.5)
            y += vy + rng.gauss(0, 0.3)
            vis = round(rng.uniform(0.1, 1.0), 2)
            gt.append((f, oid, x, y, w, h, consider, cls, vis))
            if rng.random() < 0.04:  # an id switch
                track = next_track
                next_track += 1
            if rng.random() < detect:
                j = w * 0.08
                res.append((f, track, x + rng.gauss(0, j), y + rng.gauss(0, j),
                            w * rng.uniform(0.9, 1.1), h * rng.uniform(0.9, 1.1)))
    for f in range(1, frames + 1):
        for _ in range(int(rng.expovariate(1.0 / alarms) + 0.5) if alarms > 0 else 0):
            w = rng.uniform(20, 60)
            res.append((f, next_track, rng.uniform(0, width - w), rng.uniform(0, 250), w,
                        w * 2.2))
            next_track += 1
    gt.sort(key=lambda r: (r[1], r[0]))  # object by object, as MOTChallenge files come
    res.sort(key=lambda r: (r[0], r[1]))
    gt_text = "".join("%d,%d,%s,%s,%s,%s,%d,%d,%s\n" % (r[0], r[1], num(r[2]), num(r[3]),
                                                        num(r[4]), num(r[5]), r[6], r[7],
                                                        num(r[8])) for r in gt)
    res_text = "".join("%d,%d,%s,%s,%s,%s,1,-1,-1,-1\n" % (r[0], r[1], num(r[2]), num(r[3]),
                                                          num(r[4]), num(r[5])) for r in res)
    return gt_text, res_text


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        f.write(text)


def main():
    args = sys.argv[1:]
    scorer = None
    if "--expected" in args:
        k = args.index("--expected")
        scorer = args[k + 1]
        del args[k:k + 2]
    out = args[0] if args else os.path.dirname(os.path.abspath(__file__))
    rng = random.Random(SEED)
    for name, frames, objects, alarms, width in SEQUENCES:
        gt_text, res_text = make_sequence(rng, frames, objects, alarms, width)
        write(os.path.join(out, "gt", name, "gt.txt"), gt_text)
        write(os.path.join(out, "gt", name, "seqinfo.ini"),
              "[Sequence]\nname=%s\nframeRate=25\nseqLength=%d\nimWidth=%d\nimHeight=480\n"
              % (name, frames, width))
        write(os.path.join(out, "results", name + ".txt"), res_text)
    if scorer:
        expected = {}
        with tempfile.TemporaryDirectory() as tmp:
            for rule in ("mot15", "mot17"):
                js = os.path.join(tmp, rule + ".json")
                subprocess.run([sys.executable, scorer, "--root", os.path.join(out, "gt"),
                                "--rule", rule, os.path.join(out, "results"), "--json", js,
                                "--quiet"], check=True)
                with open(js) as f:
                    expected[rule] = json.load(f)
        write(os.path.join(out, "expected.json"), json.dumps(expected, indent=1, sort_keys=True)
              + "\n")


if __name__ == "__main__":
    main()
