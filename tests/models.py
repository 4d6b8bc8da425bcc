"""Tiny ONNX models for tests: graphs whose outputs are simple functions of
their inputs, so that the engine's plumbing can be checked without a trained
model."""

from __future__ import annotations

from pathlib import Path
from typing import Sequence

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


def tensor_info(name: str, shape: Sequence[int | str | None], elem_type: int = TensorProto.FLOAT):
    """A graph input/output description; str or None entries are free dimensions."""
    return helper.make_tensor_value_info(name, elem_type, list(shape))


def const(name: str, value) -> onnx.TensorProto:
    """An initializer holding `value` (float32 unless it is already an array)."""
    array = value if isinstance(value, np.ndarray) else np.asarray(value, dtype=np.float32)
    return numpy_helper.from_array(array, name)


def save_model(path: Path | str, nodes, inputs, outputs, initializers=(), opset: int = OPSET) -> Path:
    """Builds, checks and writes a model; returns its path."""
    graph = helper.make_graph(list(nodes), Path(path).stem, list(inputs), list(outputs), list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8  # readable by every runtime release we support
    onnx.checker.check_model(model)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return path
