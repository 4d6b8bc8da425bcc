"""TARQ against another OCR engine, run as black boxes on the same images.

    python3 bench/run.py --vs tesseract|rapidocr [--lang en|vi] [--images page,line] [--runs N]

Each engine reads each image in a worker process of its own, pinned with
taskset to the first 1, 4 and all cores of this process's affinity mask and
told to use that many threads. The workers run in turn (TARQ, peer, TARQ,
peer, ...) for `--runs` rounds; each worker makes one untimed call and then
times `PAGES` calls. Per image, language and core count it prints the
peer-to-TARQ time ratio of every round and their median, pages per second,
CPU-seconds per page (all threads) and the worker's peak resident memory.

The peers are installed here, not by hand: RapidOCR (rapidocr-onnxruntime
from PyPI) into a virtual environment under build/bench, given TARQ's own
detector, classifier and English recogniser files; Tesseract from Debian's
tesseract-ocr (and tesseract-ocr-vie), run as its command line, once per page,
as it is usually run. Neither is read or changed, only called.
"""

from __future__ import annotations

import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

PAGES = 3
PEERS = ("tesseract", "rapidocr")
RAPIDOCR_PACKAGE = "rapidocr-onnxruntime"


# --- installing the peers ----------------------------------------------------

def ensure_tesseract(lang: str) -> None:
    packages = ["tesseract-ocr"] + (["tesseract-ocr-vie"] if lang == "vi" else [])
    have_vie = Path("/usr/share/tesseract-ocr").exists() and any(Path("/usr/share/tesseract-ocr").rglob("vie.traineddata"))
    if shutil.which("tesseract") and (lang != "vi" or have_vie):
        return
    if os.geteuid() != 0:
        raise SystemExit(f"Tesseract is missing: run as root, or apt-get install {' '.join(packages)}")
    subprocess.run(["apt-get", "install", "-y", "-q"] + packages, check=True, stdout=subprocess.DEVNULL)


def ensure_rapidocr(cache: Path) -> Path:
    venv = cache / "peers-venv"
    python = venv / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    probe = subprocess.run([str(python), "-c", "import rapidocr_onnxruntime"], capture_output=True)
    if probe.returncode != 0:
        subprocess.run([str(python), "-m", "pip", "install", "-q", RAPIDOCR_PACKAGE], check=True)
    return python


def rapidocr_keys(cache: Path) -> Path:
    """TARQ's English classes 1 ... 95 as a key file, one per line; the peer
    adds the blank before them and a space after, which is class 96."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    from tarq.weights.convert import engine_characters

    path = cache / "tarq_en_keys.txt"
    path.write_text("\n".join(engine_characters()[:-1]) + "\n", encoding="utf-8")
    return path


# --- the workers (each in a process of its own) --------------------------------

def work(engine: str, image: str, lang: str, threads: int, weights: str, keys: str) -> dict:
    if engine == "tarq":
        import tarq

        reader = tarq.Engine(weights, lang=lang, threads=threads)

        def call():
            return reader.read(image).text
    elif engine == "rapidocr":
        from rapidocr_onnxruntime import RapidOCR

        # Its inference threads are set as TARQ's are: left to its default,
        # ONNX Runtime starts one per core of the machine and pins each to
        # its core, out of the taskset the worker runs under.
        reader = RapidOCR(det_model_path=f"{weights}/detection.onnx", cls_model_path=f"{weights}/classification.onnx",
                          rec_model_path=f"{weights}/recognition.onnx", rec_keys_path=keys,
                          intra_op_num_threads=threads)

        def call():
            result, _ = reader(image)
            return "\n".join(r[1] for r in result or [])
    else:
        env = {**os.environ, "OMP_THREAD_LIMIT": str(threads)}
        tesseract_lang = "vie" if lang == "vi" else "eng"

        def call():
            out = subprocess.run(["tesseract", image, "stdout", "-l", tesseract_lang], env=env,
                                 capture_output=True, text=True, check=True)
            return out.stdout.strip()

    text = call()
    walls, cpus = [], []
    for _ in range(PAGES):
        before = os.times()
        start = time.perf_counter()
        call()
        walls.append(time.perf_counter() - start)
        after = os.times()
        cpus.append(sum(after[:4]) - sum(before[:4]))  # this process and its waited-for children
    peak = max(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
    return {"wall": walls, "cpu": cpus, "peak_kib": peak, "text": text[:60]}


# --- the interleaved run --------------------------------------------------------

def core_counts() -> list[int]:
    cores = len(os.sched_getaffinity(0))
    return sorted({1, min(4, cores), cores})


def run_worker(python: str, engine: str, image: Path, lang: str, cores: list[int], weights: str, keys: str) -> dict:
    pin = ",".join(str(c) for c in cores)
    command = ["taskset", "-c", pin, python, __file__, "--worker", engine, str(image), lang, str(len(cores)),
               weights, keys]
    out = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def compare(peer: str, images: dict[str, Path], lang: str, weights: str, cache: Path, rounds: int) -> None:
    keys = ""
    peer_python = sys.executable
    if peer == "tesseract":
        ensure_tesseract(lang)
    else:
        if lang != "en":
            raise SystemExit("RapidOCR is compared on English only: it has no reader for TARQ's Vietnamese model")
        peer_python = str(ensure_rapidocr(cache))
        keys = str(rapidocr_keys(cache))
    mask = sorted(os.sched_getaffinity(0))
    print(f"TARQ against {peer}; lang {lang}; {rounds} rounds of {PAGES} timed pages per worker; cores {mask}")
    header = f"{'image':8} {'cores':>5} {'ratio per round (peer / TARQ)':32} {'median':>7}  " \
             f"{'pages/s TARQ':>12} {'peer':>6}  {'CPU-s/page TARQ':>15} {'peer':>6}  {'peak MiB TARQ':>13} {'peer':>6}"
    print(header)
    for name, image in images.items():
        for count in core_counts():
            cores = mask[:count]
            ours, theirs = [], []
            for _ in range(rounds):
                ours.append(run_worker(sys.executable, "tarq", image, lang, cores, weights, keys))
                theirs.append(run_worker(peer_python, peer, image, lang, cores, weights, keys))
            ratios = [statistics.median(t["wall"]) / statistics.median(o["wall"]) for o, t in zip(ours, theirs)]

            def pages_per_s(results):
                return 1.0 / statistics.median(w for r in results for w in r["wall"])

            def cpu_per_page(results):
                return statistics.median(c for r in results for c in r["cpu"])

            def peak(results):
                return max(r["peak_kib"] for r in results) / 1024

            print(f"{name:8} {count:5d} {' '.join(f'{r:.2f}' for r in ratios):32} {statistics.median(ratios):7.2f}  "
                  f"{pages_per_s(ours):12.2f} {pages_per_s(theirs):6.2f}  {cpu_per_page(ours):15.2f} "
                  f"{cpu_per_page(theirs):6.2f}  {peak(ours):13.0f} {peak(theirs):6.0f}")
            if count == 1:  # what each read, so that a peer reading nothing is seen
                print(f"{'':8} read: TARQ {ours[0]['text'][:40]!r}, {peer} {theirs[0]['text'][:40]!r}")
            sys.stdout.flush()


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "--worker":
    engine, image, lang, threads, weights, keys = sys.argv[2:8]
    print(json.dumps(work(engine, image, lang, int(threads), weights, keys)))
