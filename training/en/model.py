"""The English CTC reader: the Vietnamese recogniser's backbone and
transformer encoder with a head over the engine's 97 classes.

Input: the engine's CTC batch [N, 3, 48, W] (RGB, (x / 255 - 0.5) / 0.5,
zeros on the right). A fixed stem turns it into what the backbone was
trained on: x / 255 in B,G,R order, 32 rows (each three rows become two by
area averaging), the width kept, so the backbone sees print 1.5 times wider
than in its own training and gives a column per 4 input pixels. With
``column_width`` 2 each encoder column is split in two before the head (T =
2 x (W // 4)): at 4 pixels a narrow letter spans about one column, and CTC
cannot read two equal letters without a blank column between them. The
split comes after the encoder, which keeps its W // 4 columns: attention
over twice the columns would cost four times the memory and time.
Output: raw scores [N, T, 97], blank 0. Padding is not masked: the engine
cannot say where a line ends, so the model learns blanks on the zeros.
"""
from __future__ import annotations

from dataclasses import asdict, dataclass

import torch
import torch.nn as nn

from ..vi import vocab as vi_vocab
from ..vi.model import Backbone, EncoderLayer, ModelConfig
from . import charset


@dataclass
class ReaderConfig:
    d_model: int = 256
    heads: int = 4
    enc_layers: int = 2
    enc_ff: int = 1024
    cnn: tuple = (32, 64, 96, 128)
    res_blocks: tuple = (0, 1, 1, 0)
    dropout: float = 0.1
    max_src: int = 1024  # positions; columns past the last reuse it
    column_width: int = 4  # input pixels per output column: 4 or 2

    def __post_init__(self):
        if self.column_width not in (2, 4):
            raise ValueError(f"column_width is 2 or 4 input pixels; found {self.column_width}")

    def columns(self, width: int) -> int:
        """Output columns T for an input of ``width`` pixels."""
        return width // 4 * (4 // self.column_width)

    def vi_config(self) -> ModelConfig:
        return ModelConfig(d_model=self.d_model, heads=self.heads, enc_layers=self.enc_layers, enc_ff=self.enc_ff,
                           cnn=tuple(self.cnn), res_blocks=tuple(self.res_blocks), dropout=self.dropout,
                           max_src=max(self.max_src, 128))

    def to_dict(self) -> dict:
        d = asdict(self)
        d["cnn"], d["res_blocks"] = list(self.cnn), list(self.res_blocks)
        return d

    @staticmethod
    def from_dict(d: dict) -> "ReaderConfig":
        d = dict(d)
        d["cnn"], d["res_blocks"] = tuple(d["cnn"]), tuple(d["res_blocks"])
        return ReaderConfig(**d)


def stem_weights() -> tuple[torch.Tensor, torch.Tensor]:
    """Conv weights [6, 3, 3, 1] and bias [6]: for output plane k (B, G, R)
    and row j of each three-row group, 0.5 x the area weights (2/3, 1/3, 0)
    or (0, 1/3, 2/3) on input channel 2 - k, and 0.5 as bias: undoes the
    engine's normalisation and swaps R and B in the same step."""
    w = torch.zeros(6, 3, 3, 1)
    area = torch.tensor([[2 / 3, 1 / 3, 0.0], [0.0, 1 / 3, 2 / 3]])
    for k in range(3):
        for j in range(2):
            w[2 * k + j, 2 - k, :, 0] = 0.5 * area[j]
    return w, torch.full((6,), 0.5)


class Reader(nn.Module):
    def __init__(self, cfg: ReaderConfig):
        super().__init__()
        self.cfg = cfg
        w, b = stem_weights()
        self.register_buffer("stem_w", w)
        self.register_buffer("stem_b", b)
        vcfg = cfg.vi_config()
        self.backbone = Backbone(vcfg)
        self.src_pos = nn.Parameter(torch.zeros(1, cfg.max_src, cfg.d_model))
        self.enc_layers = nn.ModuleList(EncoderLayer(vcfg) for _ in range(cfg.enc_layers))
        self.enc_norm = nn.LayerNorm(cfg.d_model)
        # Two copies of each encoder column at first, which greedy decoding
        # reads as the one column it was, so a trained 4-pixel reader carries
        # over unchanged.
        self.col_split = nn.Linear(cfg.d_model, 2 * cfg.d_model) if cfg.column_width == 2 else None
        if self.col_split is not None:
            with torch.no_grad():
                self.col_split.weight.copy_(torch.eye(cfg.d_model).repeat(2, 1))
                self.col_split.bias.zero_()
        self.drop = nn.Dropout(cfg.dropout)
        self.head = nn.Linear(cfg.d_model, charset.NUM_CLASSES)
        nn.init.normal_(self.src_pos, std=0.02)

    def stem(self, x: torch.Tensor) -> torch.Tensor:
        """[N, 3, 48, W] engine input -> [N, 3, 32, W] backbone input."""
        y = nn.functional.conv2d(x, self.stem_w, self.stem_b, stride=(3, 1))  # [N, 6, 16, W]
        n, w = y.shape[0], y.shape[3]
        return y.reshape(n, 3, 2, 16, w).transpose(2, 3).reshape(n, 3, 32, w)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """[N, 3, 48, W] -> raw scores [N, cfg.columns(W), 97]."""
        f = self.backbone(self.stem(x)).squeeze(2).transpose(1, 2)  # [N, W // 4, d]
        idx = torch.clamp(torch.arange(f.shape[1], device=f.device), max=self.cfg.max_src - 1)
        h = self.drop(f + self.src_pos[0, idx][None])
        for layer in self.enc_layers:
            h = layer(h, None)
        h = self.enc_norm(h)
        if self.col_split is not None:
            h = self.col_split(h).reshape(h.shape[0], -1, h.shape[2])  # [N, T, d]
        return self.head(h)


def vi_class_rows() -> list[int]:
    """Row of the Vietnamese CTC head for each of the 97 engine classes
    (blank <- <pad>; both spaces <- space)."""
    return [vi_vocab.PAD] + [vi_vocab.encode(c)[0] for c in charset.CHARS[1:]]


def from_vi_weights(weights: dict, cfg: ReaderConfig = ReaderConfig()) -> Reader:
    """A reader warm-started from a Vietnamese recogniser's state dict: the
    backbone, positions and encoder copied (positions past the trained ones
    repeat the last), the head from the matching rows of its CTC head; the
    second space class starts 30 below everything, so it never wins."""
    m = Reader(cfg)
    sd = {k: v.float() for k, v in weights.items()}
    own = {k: v for k, v in sd.items() if k.startswith(("backbone.", "enc_layers.", "enc_norm."))}
    missing, unexpected = m.load_state_dict(own, strict=False)
    left = [k for k in missing if not k.startswith(("src_pos", "head.", "stem_", "col_split."))]
    if left or unexpected:
        raise ValueError(f"the Vietnamese weights do not fit the reader: missing {left}, unexpected {unexpected}")
    with torch.no_grad():
        pos = sd["src_pos"][0]
        n = min(pos.shape[0], cfg.max_src)
        m.src_pos[0, :n] = pos[:n]
        m.src_pos[0, n:] = pos[n - 1]
        rows = torch.tensor(vi_class_rows())
        m.head.weight.copy_(sd["ctc_head.weight"][rows])
        m.head.bias.copy_(sd["ctc_head.bias"][rows])
        m.head.weight[96].zero_()
        m.head.bias[96] = sd["ctc_head.bias"].min() - 30.0
    return m


def split_columns(weights: dict, cfg: ReaderConfig) -> Reader:
    """A reader of ``cfg`` (column_width 2) from the state dict of a 4-pixel
    one: every weight copied, the column split starting as two copies, so it
    gives each of the old reader's score columns twice until trained."""
    if cfg.column_width != 2:
        raise ValueError(f"expected a 2-pixel configuration, found column_width {cfg.column_width}")
    m = Reader(cfg)
    sd = {k: v.float() for k, v in weights.items()}
    if "col_split.weight" in sd:
        raise ValueError("the weights already split their columns")
    missing, unexpected = m.load_state_dict(sd, strict=False)
    left = [k for k in missing if not k.startswith("col_split.")]
    if left or unexpected:
        raise ValueError(f"the weights do not fit the reader: missing {left}, unexpected {unexpected}")
    return m


def deeper_encoder(weights: dict, cfg: ReaderConfig) -> Reader:
    """A reader of ``cfg`` from the state dict of one like it with fewer
    encoder layers: every weight copied, the layers it lacks added after its
    own, each starting as the identity (the output projections of its
    attention and feed-forward zero, so that neither residual branch adds
    anything) until trained. A larger reader grows from a trained one rather
    than starting again."""
    sd = {k: v.float() for k, v in weights.items()}
    have = 1 + max((int(k.split(".")[1]) for k in sd if k.startswith("enc_layers.")), default=-1)
    if have >= cfg.enc_layers:
        raise ValueError(f"expected fewer than {cfg.enc_layers} encoder layers in the weights, found {have}")
    m = Reader(cfg)
    missing, unexpected = m.load_state_dict(sd, strict=False)
    left = [k for k in missing if not (k.startswith("enc_layers.") and int(k.split(".")[1]) >= have)]
    if left or unexpected:
        raise ValueError(f"the weights do not fit the reader: missing {left}, unexpected {unexpected}")
    with torch.no_grad():
        for layer in m.enc_layers[have:]:
            for out in (layer.att.out, layer.ff.l2):
                out.weight.zero_()
                out.bias.zero_()
    return m


def count_parameters(m: nn.Module) -> int:
    return sum(p.numel() for p in m.parameters())
