"""Plain-Python reference of the project's random streams: SplitMix64 seeding,
xoshiro256++ and the draws built on it, for tests that replay a kernel's
draws exactly."""

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def splitmix64_finalize(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def splitmix64(seed):
    while True:
        seed = (seed + GOLDEN) & M64
        yield splitmix64_finalize(seed)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


class Xoshiro:
    """xoshiro256++ seeded by four SplitMix64 outputs (or an explicit state)."""

    def __init__(self, seed=None, state=None):
        if state is None:
            sm = splitmix64(seed & M64)
            state = [next(sm) for _ in range(4)]
        self.s = list(state)

    def next(self):
        s = self.s
        result = (rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def unit(self):
        """A draw in [0, 1) on 52 bits."""
        return float(self.next() >> 12) * 2.0**-52

    def unit53(self):
        """A draw in [0, 1) on 53 bits."""
        return float(self.next() >> 11) * 2.0**-53

    def index(self, m):
        return index_draw(self, m)


def index_draw(s, m):
    """An unbiased index below m (multiply-shift with rejection)."""
    zone = ((m << (64 - m.bit_length())) - 1) & M64
    while True:
        p = s.next() * m
        if p & M64 <= zone:
            return p >> 64
