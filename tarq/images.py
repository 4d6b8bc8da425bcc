"""What ``tarq.Engine`` accepts as an image, turned into what the engine reads.

A path (str or os.PathLike) or encoded bytes (PNG, JPEG, ...) are decoded as
the engine decodes a file. A numpy array is (H, W) grey, (H, W, 3) R, G, B or
(H, W, 4) R, G, B, A, uint8; ``channels="bgr"`` reads the colour planes in
OpenCV's B, G, R (, A) order instead. Alpha is dropped, as the engine drops it
when it reads a PNG file. A PIL image is converted to R, G, B.
"""

from __future__ import annotations

import io
import os
import sys
from typing import TYPE_CHECKING, Any, Optional, Union

if TYPE_CHECKING:
    import numpy as np

# numpy is imported only when an image needs it: reading a file takes no
# array, and numpy's import costs a process about 16 MiB and its math
# library's threads.
ImageInput = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, "np.ndarray", Any]
CHANNEL_ORDERS = ("rgb", "bgr")


def _is_pil(image: Any) -> bool:
    module = type(image).__module__
    return module.startswith("PIL.") and hasattr(image, "convert") and hasattr(image, "mode")


def _is_array(image: Any) -> bool:
    # No array exists before numpy is imported.
    numpy = sys.modules.get("numpy")
    return numpy is not None and isinstance(image, numpy.ndarray)


def from_array(array: np.ndarray, channels: str = "rgb") -> np.ndarray:
    import numpy as np

    if channels not in CHANNEL_ORDERS:
        raise ValueError(f"channels must be 'rgb' or 'bgr', got {channels!r}")
    if array.dtype != np.uint8:
        raise ValueError(f"image arrays must be uint8, got {array.dtype}")
    if array.ndim == 2:
        return np.ascontiguousarray(np.repeat(array[:, :, None], 3, axis=2))
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"image arrays must be (H, W), (H, W, 3) or (H, W, 4), got shape {array.shape}")
    rgb = array[:, :, :3]
    if channels == "bgr":
        rgb = rgb[:, :, ::-1]
    return np.ascontiguousarray(rgb)


def to_rgb(image: ImageInput, decode, channels: str = "rgb") -> np.ndarray:
    """(H, W, 3) uint8 R, G, B array of `image`; `decode` turns encoded bytes into one."""
    if _is_array(image):
        return from_array(image, channels)
    if isinstance(image, (bytes, bytearray, memoryview)):
        return decode(bytes(image))
    if isinstance(image, (str, os.PathLike)):
        path = os.fspath(image)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no such image file: {path}")
        with open(path, "rb") as f:
            return decode(f.read())
    if _is_pil(image):
        import numpy as np

        return np.ascontiguousarray(np.asarray(image.convert("RGB"), dtype=np.uint8))
    raise TypeError("image must be a path, encoded bytes, a numpy array or a PIL image, "
                    f"got {type(image).__name__}")


def image_dpi(image: ImageInput) -> Optional[float]:
    """The horizontal resolution that `image` (a file, encoded bytes or a PIL
    image) records, in dots per inch, to 0.1; None when it records none, for
    an array, when PIL is not installed or cannot read the image's header."""
    if _is_pil(image):
        info = image.info
    elif isinstance(image, (bytes, bytearray, memoryview, str, os.PathLike)):
        try:
            from PIL import Image
        except ImportError:
            return None
        source = io.BytesIO(bytes(image)) if isinstance(image, (bytes, bytearray, memoryview)) else os.fspath(image)
        try:
            with Image.open(source) as opened:  # reads the header only
                info = dict(opened.info)
        except (OSError, ValueError, SyntaxError, Image.DecompressionBombError):
            return None
    else:
        return None
    dpi = info.get("dpi")
    try:
        x = float(dpi[0])
    except (TypeError, ValueError, IndexError):
        return None
    return round(x, 1) if x > 0 else None
