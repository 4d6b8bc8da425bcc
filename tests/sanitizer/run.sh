#!/usr/bin/env bash
# Builds TARQ with AddressSanitizer and UndefinedBehaviorSanitizer
# (TARQ_SANITIZE=ON, gcc) and runs the C++ tests under them; with --python it
# also builds the module that way and runs the Python tests that drive the
# whole pipeline through stand-in models.
#
#   bash tests/sanitizer/run.sh [--python]        (build folder: $TARQ_ASAN_BUILD or build/asan)
#
# Any report fails the run: UBSan stops at the first finding
# (-fno-sanitize-recover=all), ASan exits non-zero, and LeakSanitizer checks
# the C++ test processes at exit. ONNX Runtime is not instrumented, but its
# allocations go through ASan's allocator all the same; it leaves nothing
# unreachable at exit, so no leak suppression is needed.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${TARQ_ASAN_BUILD:-build/asan}
python=0
[ "${1:-}" = "--python" ] && python=1

module_flags=()
if [ $python -eq 1 ]; then
    module_flags=(-DTARQ_BUILD_MODULE=ON -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)")
fi
cmake -S . -B "$build" -DTARQ_BUILD_TESTS=ON -DTARQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v python3)" "${module_flags[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

if [ $python -eq 1 ]; then
    # The interpreter is not built with ASan, so the runtime has to come first
    # (LD_PRELOAD), with libstdc++ beside it or ASan cannot find the real
    # __cxa_throw. Leak checking stays off here: the interpreter and the
    # helper processes the test tools start keep memory to the end on purpose;
    # leaks of the engine are the C++ run's and tests/test_memory.py's concern.
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1 PYTHONPATH="$build" \
        python3 -m pytest -q -p no:cacheprovider tests/test_hostile.py tests/test_engine.py tests/test_detection.py \
        tests/test_module.py tests/test_threads.py tests/test_large_images.py
fi
