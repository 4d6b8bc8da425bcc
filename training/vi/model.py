"""CNN + transformer encoder-decoder line recogniser.

Shapes: the encoder takes [B, 3, 32, W] and turns it into a feature sequence
of length S = W // 4 (a CNN that removes the height and a quarter of the
width; with ``column_width`` 2 each of its columns is then split in two, so
S = 2 * (W // 4)), runs a transformer encoder over it and hands out the
"memory". The
decoder takes the token prefix and the memory and scores the next token at
every position.

The engine runs the decoder once per output token: the exported decoder over
the whole prefix, or the step decoder (``decode_step``) over the newest token
with the earlier tokens' keys and values passed back in. Either way the
decoder is the cost that grows with the line: every per-run cost that does
not depend on the prefix is moved into the encoder. In particular the keys
and values of every decoder layer's cross-attention are projected once, in
the encoder, and the memory handed to the decoder is that stack: [B, 2 * dec_layers, dec_heads, S, dec_d / dec_heads].
The decoder is also narrower than the encoder. The engine
passes the memory through without looking at it, so its shape is free: with
the alignment prior (see ``Recognizer.decode``) it has one more entry, which
holds each column's position in characters.
"""
from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from typing import Optional

import torch
import torch.nn as nn
import torch.nn.functional as F

from . import vocab


@dataclass
class ModelConfig:
    vocab_size: int = vocab.VOCAB_SIZE
    d_model: int = 256     # encoder width
    heads: int = 4
    enc_layers: int = 2
    enc_ff: int = 1024
    dec_d: int = 192       # decoder width: the decoder runs once per token
    dec_heads: int = 4
    dec_layers: int = 2
    dec_ff: int = 512
    cnn: tuple = (32, 64, 96, 128)
    res_blocks: tuple = (0, 0, 0, 0)  # residual blocks at each of the backbone's four resolutions
    dropout: float = 0.1
    max_src: int = 160     # 512 // 4 = 128 feature columns at most
    # Input pixels per encoder column, 4 or 2. The engine squeezes a long
    # line into 512 pixels, down to 4-5 pixels a character, and CTC needs a
    # column per character and one more between repeated letters: with 2
    # the backbone's columns are each split in two before the transformer.
    column_width: int = 4
    max_tgt: int = 160     # the engine feeds at most 130 tokens
    align_prior: bool = True  # cross-attention prior from the CTC head's character count
    end_hint: bool = True     # decoder input: position relative to that count (needs align_prior)

    def __post_init__(self):
        if self.end_hint and not self.align_prior:
            raise ValueError("end_hint reads the character count that align_prior puts in the memory; "
                             "found end_hint=True with align_prior=False")
        if self.column_width not in (2, 4):
            raise ValueError(f"column_width is 2 or 4 input pixels; found {self.column_width}")
        if self.max_src < 512 // self.column_width:
            raise ValueError(f"max_src must hold the {512 // self.column_width} columns of a 512-pixel line; "
                             f"found {self.max_src}")

    def to_dict(self):
        d = asdict(self)
        d["cnn"] = list(self.cnn)
        d["res_blocks"] = list(self.res_blocks)
        return d

    @staticmethod
    def from_dict(d):
        d = dict(d)
        d["cnn"] = tuple(d["cnn"])
        d["res_blocks"] = tuple(d.get("res_blocks", ModelConfig.res_blocks))  # configs written before these parts existed
        d.setdefault("align_prior", False)
        d.setdefault("end_hint", False)
        return ModelConfig(**d)


def conv_bn(cin: int, cout: int, k=3, p=1) -> nn.Sequential:
    return nn.Sequential(nn.Conv2d(cin, cout, k, padding=p, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class ResBlock(nn.Module):
    """relu(x + bn(conv(relu(bn(conv(x)))))), 3x3, same shape. The last
    batch norm's scale starts at zero, so a block added to a trained
    backbone leaves its output unchanged until training moves it."""

    def __init__(self, c: int):
        super().__init__()
        self.branch = nn.Sequential(conv_bn(c, c), nn.Conv2d(c, c, 3, padding=1, bias=False), nn.BatchNorm2d(c))
        nn.init.zeros_(self.branch[2].weight)

    def forward(self, x):
        return F.relu(x + self.branch(x))


class Backbone(nn.Module):
    """3 x 32 x W -> d x 1 x W/4: plain 3x3 convolutions, two 2x2 poolings
    (height and width), two poolings of the height only, and a 2x1
    convolution that folds the last two rows into the feature vector.
    cfg.res_blocks[k] residual blocks follow the convolutions of stage k
    (heights 32, 16, 8 and 4), before its pooling."""

    # Index in ``body`` of each stage's last convolution.
    STAGE_ENDS = (0, 2, 5, 8)

    def __init__(self, cfg: ModelConfig):
        super().__init__()
        c1, c2, c3, c4 = cfg.cnn
        self.body = nn.Sequential(
            conv_bn(3, c1), nn.MaxPool2d(2, 2),                                      # 16 x W/2
            conv_bn(c1, c2), nn.MaxPool2d(2, 2),                                     # 8 x W/4
            conv_bn(c2, c3), conv_bn(c3, c3), nn.MaxPool2d((2, 1), (2, 1)),          # 4 x W/4
            conv_bn(c3, c4), conv_bn(c4, c4), nn.MaxPool2d((2, 1), (2, 1)),          # 2 x W/4
            nn.Conv2d(c4, cfg.d_model, (2, 1)),                                      # 1 x W/4
        )
        if len(cfg.res_blocks) != len(cfg.cnn):
            raise ValueError(f"res_blocks needs one count per stage ({len(cfg.cnn)}); found {list(cfg.res_blocks)}")
        self.blocks = nn.ModuleList(nn.Sequential(*(ResBlock(c) for _ in range(n)))
                                    for c, n in zip(cfg.cnn, cfg.res_blocks))

    def forward(self, x):
        for i, layer in enumerate(self.body):
            x = layer(x)
            if i in self.STAGE_ENDS:
                x = self.blocks[self.STAGE_ENDS.index(i)](x)
        return x


def feature_lengths(widths: torch.Tensor, column_width: int = 4) -> torch.Tensor:
    """Encoder columns of images ``widths`` pixels wide."""
    return widths // 4 * (4 // column_width)


END_HINT_RANGE = 4  # positions further than this from the counted end look alike
# Characters a reading may run past the CTC head's count before inference
# ends it (see ``Recognizer.infer``). The count falls short on long squeezed
# lines, where the CTC path merges repeated letters: by up to 8 on lines of
# a hundred characters.
LOOP_MARGIN = 8


def character_centres(ids: torch.Tensor) -> torch.Tensor:
    """CTC greedy path [B, S] (blank = <pad>) -> [B, S] float: for a column
    where a character starts (non-blank, unlike the column before), k + 0.5
    if it is the k-th character (from 0) of the collapsed path; for any other
    column, the number of characters started so far."""
    prev = torch.cat([torch.full_like(ids[:, :1], vocab.PAD), ids[:, :-1]], 1)
    new = ((ids != vocab.PAD) & (ids != prev)).float()
    return torch.cumsum(new, 1) - 0.5 * new


class Attention(nn.Module):
    """Multi-head attention written out with matmul and softmax, so that it
    exports to plain ONNX operators. Keys and values may come projected
    already (cross-attention over the precomputed memory)."""

    def __init__(self, d: int, heads: int, dropout: float, project_kv: bool = True):
        super().__init__()
        self.h, self.dh = heads, d // heads
        self.q = nn.Linear(d, d)
        self.kv = nn.Linear(d, 2 * d) if project_kv else None
        self.out = nn.Linear(d, d)
        self.drop = dropout
        # Set for export (batch of one): reshapes then use constant shapes,
        # which keeps the shape arithmetic out of the exported graph; the
        # decoder runs once per token, so every node counts.
        self.batch_one = False

    def split(self, x):  # [B, T, d] -> [B, h, T, dh]
        if self.batch_one:
            return x.reshape(1, -1, self.h, self.dh).transpose(1, 2)
        b, t, _ = x.shape
        return x.view(b, t, self.h, self.dh).transpose(1, 2)

    def merge(self, y):  # [B, h, T, dh] -> [B, T, d]
        if self.batch_one:
            return y.transpose(1, 2).reshape(1, -1, self.h * self.dh)
        b, _, t, _ = y.shape
        return y.transpose(1, 2).reshape(b, t, self.h * self.dh)

    def forward(self, x, k: torch.Tensor, v: torch.Tensor, bias: Optional[torch.Tensor] = None):
        q = self.split(self.q(x))
        s = torch.matmul(q, k.transpose(-1, -2)) * (1.0 / math.sqrt(self.dh))
        if bias is not None:
            s = s + bias
        a = torch.softmax(s, dim=-1)
        if self.training and self.drop > 0:
            a = F.dropout(a, self.drop)
        return self.out(self.merge(torch.matmul(a, v)))

    def self_kv(self, x):
        k, v = self.kv(x).chunk(2, dim=-1)
        return self.split(k), self.split(v)


class FeedForward(nn.Module):
    def __init__(self, d: int, ff: int, dropout: float):
        super().__init__()
        self.l1, self.l2, self.drop = nn.Linear(d, ff), nn.Linear(ff, d), nn.Dropout(dropout)

    def forward(self, x):
        return self.l2(self.drop(F.gelu(self.l1(x))))


class EncoderLayer(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        d = cfg.d_model
        self.n1, self.n2 = nn.LayerNorm(d), nn.LayerNorm(d)
        self.att = Attention(d, cfg.heads, cfg.dropout)
        self.ff = FeedForward(d, cfg.enc_ff, cfg.dropout)
        self.drop = nn.Dropout(cfg.dropout)

    def forward(self, x, bias):
        h = self.n1(x)
        k, v = self.att.self_kv(h)
        x = x + self.drop(self.att(h, k, v, bias))
        return x + self.drop(self.ff(self.n2(x)))


class DecoderLayer(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        d = cfg.dec_d
        self.n1, self.n2, self.n3 = nn.LayerNorm(d), nn.LayerNorm(d), nn.LayerNorm(d)
        self.self_att = Attention(d, cfg.dec_heads, cfg.dropout)
        self.cross_att = Attention(d, cfg.dec_heads, cfg.dropout, project_kv=False)
        self.ff = FeedForward(d, cfg.dec_ff, cfg.dropout)
        self.drop = nn.Dropout(cfg.dropout)
        # Per-head strength of the alignment prior (through softplus, so it
        # stays >= 0; a head may learn to ignore it). Starts at 0.25 per
        # squared character of distance.
        self.align = nn.Parameter(torch.full((cfg.dec_heads,), math.log(math.expm1(0.25)))) \
            if cfg.align_prior else None

    def forward(self, x, causal, mem_k, mem_v, mem_bias, prior=None):
        h = self.n1(x)
        k, v = self.self_att.self_kv(h)
        x = x + self.drop(self.self_att(h, k, v, causal))
        return self.cross_and_ff(x, mem_k, mem_v, mem_bias, prior)

    def step(self, x, past_k, past_v, mem_k, mem_v, prior=None):
        """``forward`` for one new position x [B, 1, d], given the self-attention
        keys and values of the earlier ones [B, h, P, dh]: returns the new x
        and the keys and values with this position appended [B, h, P + 1, dh].
        The new position may see every key, so no causal mask is needed."""
        h = self.n1(x)
        k, v = self.self_att.self_kv(h)
        k, v = torch.cat([past_k, k], 2), torch.cat([past_v, v], 2)
        x = x + self.drop(self.self_att(h, k, v))
        return self.cross_and_ff(x, mem_k, mem_v, None, prior), k, v

    def cross_and_ff(self, x, mem_k, mem_v, mem_bias, prior):
        if prior is not None:
            prior = prior * -F.softplus(self.align)[:, None, None]
            mem_bias = prior if mem_bias is None else mem_bias + prior
        x = x + self.drop(self.cross_att(self.n2(x), mem_k, mem_v, mem_bias))
        return x + self.drop(self.ff(self.n3(x)))


class Recognizer(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        self.cfg = cfg
        d = cfg.d_model
        self.backbone = Backbone(cfg)
        # Splits each backbone column in two (column_width 2). It starts as
        # two copies of the column, which the transformer reads as the one
        # column it was, so a trained model can switch it on.
        self.col_split = nn.Linear(d, 2 * d) if cfg.column_width == 2 else None
        if self.col_split is not None:
            with torch.no_grad():
                self.col_split.weight.copy_(torch.eye(d).repeat(2, 1))
                self.col_split.bias.zero_()
        self.src_pos = nn.Parameter(torch.zeros(1, cfg.max_src, d))
        self.enc_layers = nn.ModuleList(EncoderLayer(cfg) for _ in range(cfg.enc_layers))
        self.enc_norm = nn.LayerNorm(d)
        # Cross-attention keys and values of all decoder layers, in one matmul.
        dd = cfg.dec_d
        self.mem_kv = nn.Linear(d, 2 * dd * cfg.dec_layers)
        self.tok = nn.Embedding(cfg.vocab_size, dd)
        self.tgt_pos = nn.Parameter(torch.zeros(1, cfg.max_tgt, dd))
        self.dec_layers = nn.ModuleList(DecoderLayer(cfg) for _ in range(cfg.dec_layers))
        self.dec_norm = nn.LayerNorm(dd)
        self.head = nn.Linear(dd, cfg.vocab_size)
        # CTC scores over the encoder's columns (blank = <pad>), trained with
        # their own loss: it lines columns up with characters early. With the
        # alignment prior, the encoder also counts characters along the CTC
        # greedy path and hands the count to the decoder in the memory, whose
        # cross-attention then knows where its next character should be: a
        # small decoder otherwise tends to skip or repeat words on long lines.
        self.ctc_head = nn.Linear(d, cfg.vocab_size)
        # End hint: the prior alone cannot tell position n + 3 from n (the
        # softmax ignores a shift that is the same for every column), so a
        # decoder that has lost its place re-reads the last word until the
        # step limit. An embedding of t - count, clamped to +-END_HINT_RANGE,
        # is added to the decoder's input; zeros at first, so switching it
        # on leaves a trained model's outputs unchanged.
        self.end_pos = nn.Embedding(2 * END_HINT_RANGE + 1, dd) if cfg.end_hint else None
        if self.end_pos is not None:
            nn.init.zeros_(self.end_pos.weight)
        self.drop = nn.Dropout(cfg.dropout)
        end_row = torch.full((cfg.vocab_size,), -1e4)
        end_row[vocab.EOS] = 0.0
        self.register_buffer("end_row", end_row, persistent=False)  # the scores ``infer`` puts past the count
        nn.init.normal_(self.src_pos, std=0.02)
        nn.init.normal_(self.tgt_pos, std=0.02)
        nn.init.normal_(self.tok.weight, std=0.02)

    # -- encoder ----------------------------------------------------------
    def encode(self, images: torch.Tensor, feat_len: Optional[torch.Tensor] = None) -> torch.Tensor:
        """[B, 3, 32, W] -> memory [B, 2 * dec_layers (+ 1), dec_heads, S, dec_d / dec_heads]:
        for decoder layer i, entry 2i holds the keys and 2i + 1 the values;
        with the alignment prior, one more entry holds the columns'
        ``character_centres`` in [:, -1, 0, :, 0] and the line's character
        count in [:, -1, 1, :, 0] (zeros elsewhere)."""
        x = self.encode_columns(images, feat_len)
        return self.memory(x, self.ctc_head(x) if self.cfg.align_prior else None, feat_len)

    def encode_columns(self, images: torch.Tensor, feat_len: Optional[torch.Tensor] = None) -> torch.Tensor:
        """[B, 3, 32, W] -> encoder output [B, S, d_model]."""
        f = self.backbone(images).squeeze(2).transpose(1, 2)  # [B, W // 4, d]
        if self.col_split is not None:
            f = self.col_split(f).reshape(f.shape[0], -1, f.shape[2])  # [B, S, d]
        s = f.shape[1]
        x = self.drop(f + self.src_pos[:, :s])
        bias = self.key_bias(feat_len, s)
        for layer in self.enc_layers:
            x = layer(x, bias)
        return self.enc_norm(x)

    def memory(self, x: torch.Tensor, ctc_scores: Optional[torch.Tensor] = None,
               feat_len: Optional[torch.Tensor] = None) -> torch.Tensor:
        b, s = x.shape[0], x.shape[1]
        L, h, dh = self.cfg.dec_layers, self.cfg.dec_heads, self.cfg.dec_d // self.cfg.dec_heads
        kv = self.mem_kv(x).view(b, s, 2 * L, h, dh).permute(0, 2, 3, 1, 4)
        if ctc_scores is None:
            return kv.contiguous()
        # A slot of its own keeps the decoder's key and value reads as they
        # are without the prior: no per-run slicing of the whole memory.
        centres = character_centres(ctc_scores.argmax(-1))
        # The count is read at each line's own last column: padded columns
        # of a batch may add characters.
        last = centres[:, -1:] if feat_len is None else centres.gather(1, (feat_len - 1)[:, None])
        count = torch.ceil(last).expand(b, s)
        slot = F.pad(torch.stack([centres, count], 1)[:, None, :, :, None], (0, dh - 1, 0, 0, 0, h - 2))
        return torch.cat([kv, slot], 1)

    @staticmethod
    def key_bias(feat_len: Optional[torch.Tensor], s: int) -> Optional[torch.Tensor]:
        if feat_len is None:
            return None
        pos = torch.arange(s, device=feat_len.device)
        pad = pos[None, :] >= feat_len[:, None]  # [B, S]
        return torch.zeros(pad.shape, dtype=torch.float32, device=feat_len.device) \
            .masked_fill(pad, float("-inf"))[:, None, None, :]

    # -- decoder ----------------------------------------------------------
    @staticmethod
    def character_count(memory: torch.Tensor) -> torch.Tensor:
        """The line's CTC character count [B, 1] from a memory with the
        alignment prior's entry (see ``encode``)."""
        return memory[:, -1, 1, 0:1, 0]

    def decode(self, tokens: torch.Tensor, memory: torch.Tensor,
               mem_bias: Optional[torch.Tensor] = None) -> torch.Tensor:
        """tokens [B, T] (batch first), memory from ``encode`` -> scores [B, T, V].

        With the alignment prior, the cross-attention of position t (which
        scores the t-th character, from 0) is biased by -strength x
        (centre - (t + 0.5))^2 per column: towards the column where the CTC
        head saw that character."""
        t = tokens.shape[1]
        pos = torch.arange(t, device=tokens.device)
        x = self.drop(self.embed(tokens, self.tgt_pos[:, :t], pos, memory))
        causal = torch.zeros(t, t, device=tokens.device).masked_fill(pos[None, :] > pos[:, None], float("-inf"))
        prior = self.prior(pos, memory)
        for i, layer in enumerate(self.dec_layers):
            x = layer(x, causal, memory[:, 2 * i], memory[:, 2 * i + 1], mem_bias, prior)
        return self.head(self.dec_norm(x))

    def embed(self, tokens: torch.Tensor, tgt_pos: torch.Tensor, pos: torch.Tensor,
              memory: torch.Tensor) -> torch.Tensor:
        """Decoder input [B, T, dd] of tokens [B, T] at positions ``pos`` [T],
        whose position embeddings are ``tgt_pos`` [1, T, dd]."""
        x = self.tok(tokens) + tgt_pos
        if self.end_pos is not None:
            count = self.character_count(memory)
            rel = torch.clamp(pos[None, :].to(count.dtype) - count, -END_HINT_RANGE, END_HINT_RANGE)
            x = x + self.end_pos((rel + END_HINT_RANGE).long())
        return x

    def prior(self, pos: torch.Tensor, memory: torch.Tensor) -> Optional[torch.Tensor]:
        """The alignment prior's squared distances [B, 1, T, S] for positions
        ``pos`` [T]; each layer scales them by minus its strengths."""
        if not self.cfg.align_prior:
            return None
        centres = memory[:, -1, 0, :, 0]  # [B, S]
        d = centres[:, None, None, :] - (pos.to(centres.dtype) + 0.5)[None, None, :, None]
        return d * d

    def decode_step(self, tokens: torch.Tensor, memory: torch.Tensor,
                    past: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """``infer`` for the newest token only. tokens [B, 1]: the token at
        position P; past [B, 2 * dec_layers, dec_heads, P, dec_d / dec_heads]:
        every layer's self-attention keys (entry 2i) and values (2i + 1) of
        positions 0 .. P - 1, empty (P = 0) for the start token. Returns the
        scores [B, 1, V] that ``infer`` gives position P and the keys and
        values of positions 0 .. P: the same arithmetic on fewer rows."""
        p = past.shape[3]
        pos = torch.arange(p, p + 1, device=tokens.device)
        x = self.embed(tokens, self.tgt_pos[:, p:p + 1], pos, memory)
        prior = self.prior(pos, memory)
        present = []
        for i, layer in enumerate(self.dec_layers):
            x, k, v = layer.step(x, past[:, 2 * i], past[:, 2 * i + 1], memory[:, 2 * i], memory[:, 2 * i + 1], prior)
            present += [k, v]
        return self.end_past_count(self.head(self.dec_norm(x)), pos, memory), torch.stack(present, 1)

    def infer(self, tokens: torch.Tensor, memory: torch.Tensor,
              mem_bias: Optional[torch.Tensor] = None) -> torch.Tensor:
        """``decode`` as inference runs it: with the alignment prior, every
        position LOOP_MARGIN or more characters past the line's CTC count
        scores <eos> 0 and every other token -1e4. A decoder that cannot read
        the line (print of a few pixels) otherwise goes round a syllable
        until the step limit, a hundred characters of errors and a hundred
        decoder runs where the line may hold ten characters."""
        scores = self.decode(tokens, memory, mem_bias)
        return self.end_past_count(scores, torch.arange(tokens.shape[1], device=tokens.device), memory)

    def end_past_count(self, scores: torch.Tensor, pos: torch.Tensor, memory: torch.Tensor) -> torch.Tensor:
        """Scores [B, T, V] at positions ``pos`` [T] with ``infer``'s end rule applied."""
        if not self.cfg.align_prior:
            return scores
        count = self.character_count(memory)
        over = (pos.to(count.dtype)[None, :] >= count + LOOP_MARGIN)[..., None]  # [B, T, 1]
        return torch.where(over, self.end_row, scores)

    def forward(self, images, widths, tgt_in):
        """Decoder scores [B, T, V] and CTC scores [B, S, V] for training."""
        fl = feature_lengths(widths, self.cfg.column_width)
        x = self.encode_columns(images, fl)
        ctc_scores = self.ctc_head(x)
        memory = self.memory(x, ctc_scores.detach() if self.cfg.align_prior else None, fl)
        return self.decode(tgt_in, memory, self.key_bias(fl, memory.shape[3])), ctc_scores


def set_batch_one(m: nn.Module, on: bool) -> None:
    for mod in m.modules():
        if isinstance(mod, Attention):
            mod.batch_one = on


class EncoderExport(nn.Module):
    def __init__(self, m: Recognizer):
        super().__init__()
        self.m = m

    def forward(self, image):
        return self.m.encode(image)


class DecoderExport(nn.Module):
    """The engine's decoder interface: tgt_inp [T, B] (time first) and the
    memory [B, ...] -> output [B, T, V]."""

    def __init__(self, m: Recognizer):
        super().__init__()
        self.m = m

    def forward(self, tgt_inp, memory):
        return self.m.infer(tgt_inp.transpose(0, 1), memory)


class DecoderStepExport(nn.Module):
    """The step decoder: tgt_inp [1, B] (the newest token, time first), the
    memory [B, ...] and past [B, 2 * dec_layers, dec_heads, P, dh] -> output
    [B, 1, V] and present [B, 2 * dec_layers, dec_heads, P + 1, dh]."""

    def __init__(self, m: Recognizer):
        super().__init__()
        self.m = m

    def forward(self, tgt_inp, memory, past):
        return self.m.decode_step(tgt_inp.transpose(0, 1), memory, past)


def count_parameters(m: nn.Module) -> int:
    return sum(p.numel() for p in m.parameters())


@torch.no_grad()
def greedy_decode(model: Recognizer, image: torch.Tensor, max_length: int = 128):
    """The engine's loop: whole prefix every step, argmax with the lowest id
    winning ties, stop once <eos> is produced or after max_length + 1 steps.
    Returns the token list (starting with <sos>) and the chosen probabilities."""
    memory = model.encode(image)
    tokens, probs = [vocab.SOS], [1.0]
    for _ in range(max_length + 1):
        if vocab.EOS in tokens:
            break
        out = model.infer(torch.tensor([tokens], dtype=torch.int64), memory)
        p = torch.softmax(out[0, -1].float(), dim=-1)
        k = int(torch.argmax(p))
        tokens.append(k)
        probs.append(float(p[k]))
    return tokens, probs


@torch.no_grad()
def ctc_greedy_text(model: Recognizer, image: torch.Tensor) -> str:
    """What the training-time CTC head reads on one image [1, 3, 32, W]:
    best class per column, repeats merged, blanks dropped."""
    ids = model.ctc_head(model.encode_columns(image))[0].argmax(-1).tolist()
    return vocab.decode([k for i, k in enumerate(ids) if k != vocab.PAD and (i == 0 or k != ids[i - 1])])


@torch.no_grad()
def greedy_decode_batch(model: Recognizer, images: torch.Tensor, widths: torch.Tensor,
                        max_length: int = 128):
    """Batched greedy decoding for evaluation. Each row stops at its first
    <eos>; padding is masked, but the backbone's last columns see a few
    padded pixels, so a row may differ slightly from ``greedy_decode``."""
    fl = feature_lengths(widths, model.cfg.column_width)
    memory = model.encode(images, fl)
    bias = model.key_bias(fl, memory.shape[3])
    b = images.shape[0]
    tokens = torch.full((b, 1), vocab.SOS, dtype=torch.int64)
    done = torch.zeros(b, dtype=torch.bool)
    for _ in range(max_length + 1):
        out = model.infer(tokens, memory, bias)
        k = out[:, -1].argmax(-1)
        k = torch.where(done, torch.full_like(k, vocab.PAD), k)
        tokens = torch.cat([tokens, k[:, None]], 1)
        done |= k == vocab.EOS
        if bool(done.all()):
            break
    return tokens.tolist()
