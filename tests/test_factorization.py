import math
import struct

import numpy as np
import pyarrow as pa
import pytest

from conftest import SANITIZED, run_all_cpus, run_single_cpu

NULL = object()
NAN = ("nan",)


def norm(v):
    """The value identity factorization uses: floats by total order (one
    zero, one NaN), everything else as is."""
    if v is None:
        return NULL
    if isinstance(v, float):
        if v != v:
            return NAN
        if v == 0.0:
            return 0.0
    return v


def order_key(k):
    if k is NAN:
        return (1, 0)
    return (0, k)


def reference(values, sort=False):
    """Plain first-appearance factorization of a Python list (None = null)."""
    seen = {}
    first = []
    codes = []
    for i, v in enumerate(values):
        k = norm(v)
        if k not in seen:
            seen[k] = len(first)
            first.append(i)
        codes.append(seen[k])
    if sort:
        keys = list(seen)
        order = sorted((k for k in keys if k is not NULL), key=order_key)
        if NULL in seen:
            order.append(NULL)
        new = {k: j for j, k in enumerate(order)}
        remap = [new[k] for k in keys]
        codes = [remap[c] for c in codes]
        first = [first[seen[k]] for k in order]
    return codes, first


def fact(core, arr, sort=False):
    codes, first_rows = core.factorize_arrow(arr, sort)
    codes = pa.array(codes)
    first_rows = pa.array(first_rows)
    assert codes.type == pa.uint32() and first_rows.type == pa.uint64()
    assert codes.null_count == 0 and first_rows.null_count == 0
    return codes.to_pylist(), first_rows.to_pylist()


# ---------------------------------------------------------------------------
# Worked tables

WORKED = [
    (pa.array([True, None, False, True]), ([0, 1, 2, 0], [0, 1, 2]), ([1, 2, 0, 1], [2, 0, 1])),
    (pa.array([True, True, False]), ([0, 0, 1], [0, 2]), ([1, 1, 0], [2, 0])),
    (pa.array([None, None, None], pa.bool_()), ([0, 0, 0], [0]), ([0, 0, 0], [0])),
    (pa.array([7, 5, 7], pa.int64()), ([0, 1, 0], [0, 1]), ([1, 0, 1], [1, 0])),
    (pa.array([None, 5, None], pa.int64()), ([0, 1, 0], [0, 1]), ([1, 0, 1], [1, 0])),
    (pa.array([3, None, 1, 3, None], pa.int32()), ([0, 1, 2, 0, 1], [0, 1, 2]), ([1, 2, 0, 1, 2], [2, 0, 1])),
    (pa.array([-128, 127], pa.int8()), ([0, 1], [0, 1]), ([0, 1], [0, 1])),
    (pa.array([127, -128], pa.int8()), ([0, 1], [0, 1]), ([1, 0], [1, 0])),
    (pa.array([5, -3, 0], pa.int16()), ([0, 1, 2], [0, 1, 2]), ([2, 0, 1], [1, 2, 0])),
    (pa.array([5, 65535, 0], pa.uint16()), ([0, 1, 2], [0, 1, 2]), ([1, 2, 0], [2, 0, 1])),
    (pa.array([5, None, 3, 5], pa.uint32()), ([0, 1, 2, 0], [0, 1, 2]), ([1, 2, 0, 1], [2, 0, 1])),
    (pa.array([0, 8], pa.int32()), ([0, 1], [0, 1]), ([0, 1], [0, 1])),
    (pa.array([-(2**63), 2**63 - 1], pa.int64()), ([0, 1], [0, 1]), ([0, 1], [0, 1])),
    (pa.array([2**64 - 1, 0], pa.uint64()), ([0, 1], [0, 1]), ([1, 0], [1, 0])),
    (
        pa.array([math.nan, -0.0, 1.5, 0.0, -math.inf]),
        ([0, 1, 2, 1, 3], [0, 1, 2, 4]),
        ([3, 1, 2, 1, 0], [4, 1, 2, 0]),
    ),
    (
        pa.array([math.nan, -0.0, 1.5, 0.0, -math.inf, None]),
        ([0, 1, 2, 1, 3, 4], [0, 1, 2, 4, 5]),
        ([3, 1, 2, 1, 0, 4], [4, 1, 2, 0, 5]),
    ),
    (pa.array(["b", None, "a", "b", None]), ([0, 1, 2, 0, 1], [0, 1, 2]), ([1, 2, 0, 1, 2], [2, 0, 1])),
    (pa.array(["b", None, "a", "b", "c"]), ([0, 1, 2, 0, 3], [0, 1, 2, 4]), ([1, 3, 0, 1, 2], [2, 0, 4, 1])),
    (pa.array(["", None, ""]), ([0, 1, 0], [0, 1]), ([0, 1, 0], [0, 1])),
    (
        pa.DictionaryArray.from_arrays(pa.array([2, 1, 0], pa.int32()), pa.array(["a", "b", "a"])),
        ([0, 1, 0], [0, 1]),
        ([0, 1, 0], [0, 1]),
    ),
    (
        pa.DictionaryArray.from_arrays(pa.array([2, 2], pa.int32()), pa.array(["x", "y", "z"])),
        ([0, 0], [0]),
        ([0, 0], [0]),
    ),
    (
        pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 2, 1], pa.int32()), pa.array(["b", "a", "c"])),
        ([0, 1, 2, 3, 1], [0, 1, 2, 3]),
        ([1, 0, 3, 2, 0], [1, 0, 3, 2]),
    ),
    (
        pa.DictionaryArray.from_arrays(pa.array([1, None, 0], pa.int8()), pa.array(["a", None])),
        ([0, 0, 1], [0, 2]),
        ([1, 1, 0], [2, 0]),
    ),
    (
        pa.DictionaryArray.from_arrays(pa.array([1, 2, 0], pa.uint8()), pa.array(["a", None, None])),
        ([0, 0, 1], [0, 2]),
        ([1, 1, 0], [2, 0]),
    ),
    (
        pa.DictionaryArray.from_arrays(pa.array([None, None], pa.int64()), pa.array([], pa.string())),
        ([0, 0], [0]),
        ([0, 0], [0]),
    ),
]


@pytest.mark.parametrize("arr,unsorted,sorted_", WORKED, ids=[str(w[0].type) + f"-{i}" for i, w in enumerate(WORKED)])
def test_worked_tables(core, arr, unsorted, sorted_):
    assert fact(core, arr) == unsorted
    assert fact(core, arr, True) == sorted_


EMPTY_TYPES = [
    pa.bool_(), pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(),
    pa.uint64(), pa.date32(), pa.date64(), pa.timestamp("ns"), pa.float32(), pa.float64(), pa.string(),
    pa.large_string(), pa.string_view(), pa.binary(), pa.large_binary(), pa.binary_view(),
]


@pytest.mark.parametrize("typ", EMPTY_TYPES + [pa.dictionary(pa.int32(), pa.string())], ids=str)
@pytest.mark.parametrize("sort", [False, True])
def test_empty_and_all_null(core, typ, sort):
    assert fact(core, pa.array([], typ), sort) == ([], [])
    assert fact(core, pa.array([None] * 3, typ), sort) == ([0, 0, 0], [0])


# ---------------------------------------------------------------------------
# Value semantics


@pytest.mark.parametrize("typ", EMPTY_TYPES[1:14], ids=str)
@pytest.mark.parametrize("sort", [False, True])
def test_fixed_width_types_match_reference(core, typ, sort):
    rng = np.random.default_rng(1)
    if pa.types.is_floating(typ):
        pool = [1.5, -2.0, 0.0, -0.0, math.nan, math.inf, -math.inf, 1e-310, None]
        vals = [pool[i] for i in rng.integers(0, len(pool), 300)]
    elif pa.types.is_timestamp(typ) or pa.types.is_date(typ) or pa.types.is_signed_integer(typ):
        info = np.iinfo(typ.to_pandas_dtype()) if pa.types.is_integer(typ) else np.iinfo(np.int32)
        pool = [int(x) for x in rng.integers(max(info.min, -(2**31)), min(info.max, 2**31 - 1), 20)]
        pool += [-1, 0, 1, int(info.min), int(info.max), None]
        vals = [pool[i] for i in rng.integers(0, len(pool), 300)]
    else:
        info = np.iinfo(typ.to_pandas_dtype())
        pool = [int(x) for x in rng.integers(0, min(int(info.max), 2**40), 20)] + [0, int(info.max), None]
        vals = [pool[i] for i in rng.integers(0, len(pool), 300)]
    arr = pa.array(vals, typ)
    py = arr.to_pylist() if pa.types.is_floating(typ) else vals  # float32 rounds
    assert fact(core, arr, sort) == reference(py, sort)


def test_float32_codes_like_float64(core):
    vals = [0.5, None, -0.0, 0.0, math.nan, -math.inf, 2.25, 0.5]
    for sort in (False, True):
        assert fact(core, pa.array(vals, pa.float32()), sort) == fact(core, pa.array(vals, pa.float64()), sort)


def test_nan_payloads_and_signs_share_one_code(core):
    raw = [0x7FF8000000000001, 0xFFF8000000000000, 0x7FF0000000000123, 0x3FF0000000000000]
    vals = [struct.unpack("<d", struct.pack("<Q", b))[0] for b in raw]
    assert fact(core, pa.array(vals, pa.float64())) == ([0, 0, 0, 1], [0, 3])


def test_timestamps_ignore_unit_and_zone(core):
    counts = [5, -3, None, 5, 10**15]
    expected = fact(core, pa.array(counts, pa.int64()), True)
    for unit in ("s", "ms", "us", "ns"):
        for tz in (None, "UTC", "Europe/Rome"):
            assert fact(core, pa.array(counts, pa.timestamp(unit, tz)), True) == expected
    assert fact(core, pa.array(counts, pa.date64()), True) == expected
    assert expected == ([1, 0, 3, 1, 2], [1, 0, 4, 2])


BYTE_TYPES = [pa.string(), pa.large_string(), pa.string_view(), pa.binary(), pa.large_binary(), pa.binary_view()]


@pytest.mark.parametrize("typ", BYTE_TYPES, ids=str)
@pytest.mark.parametrize("sort", [False, True])
def test_byte_layouts_agree(core, typ, sort):
    vals = ["b", None, "ab", "abc", "", "Z", "a", "z", "\u00e9", "e\u0301", "x" * 12, "x" * 13, "y" * 13,
            "x" * 13, "xxxxyyyyyyyyy", "xxxxzzzzzzzzz", "ab", None, ""]
    # Equal lengths, equal ends, different middles.
    vals += ["abXcd", "abYcd", "a" * 10 + "X" + "a" * 10, "a" * 10 + "Y" + "a" * 10, "b" * 20 + "X" + "b" * 20,
             "b" * 20 + "Y" + "b" * 20, "aXa", "aYa", "abXcd", "a" * 10 + "X" + "a" * 10]
    if pa.types.is_binary(typ) or pa.types.is_large_binary(typ) or typ == pa.binary_view():
        data = [None if v is None else v.encode() for v in vals]
        data += [b"\x7f", b"\xff", b"ab\x00"]
    else:
        data = vals + ["\x7f", "\u00ff", "ab\x00"]
    arr = pa.array(data, typ)
    keyed = [None if v is None else (v if isinstance(v, bytes) else v.encode()) for v in data]
    assert fact(core, arr, sort) == reference(keyed, sort)


def test_string_and_binary_give_same_codes(core):
    vals = ["q", "r", None, "q", "", "rr"]
    expected = fact(core, pa.array(vals, pa.string()), True)
    for typ in BYTE_TYPES:
        data = vals if "string" in str(typ) else [None if v is None else v.encode() for v in vals]
        assert fact(core, pa.array(data, typ), True) == expected


KEY_TYPES = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64()]


@pytest.mark.parametrize("key", KEY_TYPES, ids=str)
@pytest.mark.parametrize("value", [pa.string(), pa.large_string()], ids=str)
def test_dictionary_key_and_value_types(core, key, value):
    dictionary = pa.array(["b", "a", None, "b", "c", "é", "B"], value)
    keys = pa.array([0, 1, 2, None, 3, 5, 4, 6, 0, 1], key)
    arr = pa.DictionaryArray.from_arrays(keys, dictionary)
    decoded = arr.to_pylist()
    keyed = [None if v is None else v.encode() for v in decoded]
    for sort in (False, True):
        assert fact(core, arr, sort) == reference(keyed, sort)


def test_sliced_arrays_read_at_their_offset(core):
    cases = [
        pa.array([True, None, False, True, None, False, False, True, None, True, False] * 3),
        pa.array([9, None, 4, 9, 1, None, 4, 7] * 3, pa.int64()),
        pa.array([9, None, 4, 2**40, 1, None, 4, 7] * 3, pa.int64()),
        pa.array([1.5, None, math.nan, -0.0, 0.0, 2.5] * 3),
        pa.array(["aa", None, "b", "aa", "c" * 20, None, "b"] * 3),
        pa.array(["aa", None, "b", "aa", "c" * 20, None, "b"] * 3, pa.string_view()),
        pa.DictionaryArray.from_arrays(pa.array([0, None, 1, 2, 0, 2] * 3, pa.int16()), pa.array(["x", "y", None])),
    ]
    for arr in cases:
        for start, length in ((3, 9), (5, 11), (1, 0)):
            sliced = arr.slice(start, length)
            copy = pa.array(sliced.to_pylist(), sliced.type) if not pa.types.is_dictionary(sliced.type) else \
                pa.DictionaryArray.from_arrays(pa.array(sliced.indices.to_pylist(), sliced.indices.type), sliced.dictionary)
            for sort in (False, True):
                assert fact(core, sliced, sort) == fact(core, copy, sort)


def test_bitmap_without_nulls_codes_like_no_bitmap(core):
    for typ, vals in ((pa.int64(), [4, 2, 4, 9]), (pa.float64(), [1.0, 2.0, 1.0]), (pa.string(), ["a", "b", "a"]),
                      (pa.bool_(), [True, False])):
        plain = pa.array(vals, typ)
        with_bitmap = pa.array(vals + [None], typ).slice(0, len(vals))
        assert with_bitmap.buffers()[0] is not None and with_bitmap.null_count == 0
        for sort in (False, True):
            assert fact(core, with_bitmap, sort) == fact(core, plain, sort)


# ---------------------------------------------------------------------------
# Errors

UNSUPPORTED = [
    pa.array([1.0], pa.float16()),
    pa.array([1], pa.decimal128(5, 2)),
    pa.array([b"ab"], pa.binary(2)),
    pa.array([[1]]),
    pa.array([{"a": 1}]),
    pa.array([None], pa.null()),
    pa.array([1], pa.time32("s")),
    pa.array([1], pa.duration("s")),
    pa.DictionaryArray.from_arrays(pa.array([0], pa.int32()), pa.array([b"x"])),
    pa.DictionaryArray.from_arrays(pa.array([0], pa.int32()), pa.array([1])),
]


@pytest.mark.parametrize("arr", UNSUPPORTED, ids=lambda a: str(a.type))
def test_unsupported_types(core, arr):
    with pytest.raises(ValueError, match=r"^unsupported Arrow dtype for factorization: "):
        core.factorize_arrow(arr)


def test_dictionary_message_shows_whole_type(core):
    arr = pa.DictionaryArray.from_arrays(pa.array([0], pa.int32()), pa.array([b"x"]))
    with pytest.raises(ValueError) as e:
        core.factorize_arrow(arr)
    assert "dictionary<values=binary" in str(e.value)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda c: c.factorize_arrow([1, 2]), ValueError, "expected Arrow array for values"),
        (lambda c: c.factorize_arrow(np.arange(3)), ValueError, "expected Arrow array for values"),
        (lambda c: c.factorize_arrow(pa.array([1]), 1), TypeError, "argument 'sort': "),
        (lambda c: c.factorize_arrow(pa.array([1]), sort="yes"), TypeError, "argument 'sort': "),
        (lambda c: c.factorize_arrow([1], 1), TypeError, "argument 'sort': "),
        (lambda c: c.factorize_arrow(), TypeError, ""),
        (lambda c: c.factorize_arrow(pa.array([1]), False, 3), TypeError, ""),
        (lambda c: c.factorize_arrow(pa.array([1]), bogus=True), TypeError, ""),
    ],
)
def test_argument_errors(core, call, exc, message):
    with pytest.raises(exc) as e:
        call(core)
    assert str(e.value).startswith(message)


def test_numpy_bool_sort_accepted(core):
    assert fact(core, pa.array([2, 1]), np.bool_(True)) == ([1, 0], [1, 0])
    assert core.factorize_arrow.__text_signature__ == "(values, sort=False)"


def test_dictionary_key_outside_dictionary(core):
    for keys in ([0, 3], [0, -1]):
        arr = pa.DictionaryArray.from_arrays(pa.array(keys, pa.int32()), pa.array(["a", "b"]), safe=False)
        with pytest.raises(ValueError, match="dictionary key outside the dictionary"):
            core.factorize_arrow(arr)


def test_malformed_offsets_refused(core):
    offsets = np.array([0, 3, 1, 4], dtype=np.int32)
    arr = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(offsets.tobytes()), pa.py_buffer(b"abcd")])
    with pytest.raises(ValueError, match="malformed Arrow array"):
        core.factorize_arrow(arr)


# ---------------------------------------------------------------------------
# Serial and parallel paths: columns just above 100,000 rows run on the pool
# (when it has two or more threads), a prefix of 99,999 rows serially; the
# prefix's codes must be a prefix of the column's codes.

N_BIG = 150_001 if not SANITIZED else 110_001
PREFIX = 99_999


def big_columns():
    rng = np.random.default_rng(7)
    n = N_BIG
    late_nulls = np.zeros(n, dtype=bool)
    late_nulls[n - 30_000 :: 7] = True  # nulls only in the last chunks

    def with_nulls(values, mask):
        return pa.array(values, mask=mask)

    few = rng.integers(0, 50, n)
    wide = rng.integers(-(2**62), 2**62, 300)[rng.integers(0, 300, n)]
    distinct = rng.permutation(n).astype(np.int64) * 1_000_003 - 2**40
    floats = rng.choice(np.array([0.0, -0.0, np.nan, 1.5, -np.inf, 3.25, 1e-300]), n)
    words = np.array([f"w{i}" * (1 + i % 5) for i in range(2000)], dtype=object)
    strs = words[rng.integers(0, 2000, n)]
    all_distinct_str = np.array([f"u{i:07d}" for i in rng.permutation(n)], dtype=object)
    return {
        "int64-few-dense": with_nulls(few, late_nulls),
        "int64-wide-hashed": with_nulls(wide, late_nulls),
        "int64-all-distinct": pa.array(distinct),
        "uint32-few-nulls-early": pa.array(few.astype(np.uint32), mask=rng.random(n) < 0.05),
        "int16-dense": pa.array(rng.integers(-30000, 30000, n).astype(np.int16)),
        "float64": with_nulls(floats, late_nulls),
        "float32": pa.array(floats.astype(np.float32)),
        "utf8": with_nulls(strs, late_nulls),
        "large_utf8": pa.array(strs, pa.large_string()),
        "utf8_view": pa.array(strs, pa.string_view(), mask=late_nulls),
        "binary-all-distinct": pa.array(all_distinct_str, pa.binary()),
        "timestamp": pa.array(wide, pa.timestamp("us", "UTC"), mask=late_nulls),
        "bool": pa.array(rng.random(n) < 0.5, mask=late_nulls),
        "utf8-all-null": pa.array([None] * n, pa.string()),
        "float64-all-null": pa.array([None] * n, pa.float64()),
        "float64-null-first": pa.array(floats, mask=np.arange(n) % 50_000 == 0),
        "utf8-bitmap-no-nulls": pa.array(list(strs) + [None], pa.string()).slice(0, n),
        "dictionary": pa.DictionaryArray.from_arrays(
            pa.array(rng.integers(0, 2000, n).astype(np.int32), mask=late_nulls), pa.array(words.tolist())
        ),
        "dictionary-large-values": pa.DictionaryArray.from_arrays(
            pa.array(rng.integers(0, 120_000, n).astype(np.uint32)),
            pa.array([f"v{i % 90_000}" for i in range(120_000)], pa.large_string()),
        ),
        # Direct-address tables whose values are nearly all distinct.
        "int64-dense-permutation": pa.array(rng.permutation(n) - 5, mask=rng.random(n) < 0.05),
        "uint32-dense-repeats": pa.array(rng.integers(10, n // 3, n).astype(np.uint32), mask=late_nulls),
    }


BIG = big_columns()


def py_values(arr):
    if pa.types.is_dictionary(arr.type):
        arr = arr.dictionary_decode()
    if pa.types.is_timestamp(arr.type):
        return arr.view(pa.int64()).to_pylist()
    vals = arr.to_pylist()
    if pa.types.is_string(arr.type) or pa.types.is_large_string(arr.type) or pa.types.is_string_view(arr.type):
        return [None if v is None else v.encode() for v in vals]
    return vals


@pytest.mark.parametrize("name", sorted(BIG))
@pytest.mark.parametrize("sort", [False, True])
def test_parallel_path_matches_serial_and_reference(core, name, sort):
    arr = BIG[name]
    full = fact(core, arr, sort)
    if not sort:
        prefix = fact(core, arr.slice(0, PREFIX))
        assert full[0][:PREFIX] == prefix[0]
        assert [r for r in full[1] if r < PREFIX] == prefix[1]
    if not SANITIZED or name in ("int64-wide-hashed", "utf8", "dictionary"):
        assert full == reference(py_values(arr), sort)


def mostly_distinct(n, share, typ):
    """n rows drawing from about share * n values, 5% nulls, a few zeros of
    both signs and NaNs among the floats."""
    rng = np.random.default_rng(11)
    low, high = (0, 2**32) if typ == pa.uint32() else (-(2**62), 2**62)
    values = rng.integers(low, high, int(share * n))[rng.integers(0, int(share * n), n)]
    if typ == pa.float64():
        values = values.astype(np.float64)
        values[rng.integers(0, n, 30)] = rng.choice(np.array([0.0, -0.0, np.nan]), 30)
    return pa.array(values, typ, mask=rng.random(n) < 0.05)


# At least half the rows distinct by the estimate selects the one-pass table
# for fixed-width keys: both sides of that threshold, serial and parallel sizes.
@pytest.mark.parametrize("n", [PREFIX, N_BIG])
@pytest.mark.parametrize("share", [0.3, 0.45, 0.6, 2.0])
@pytest.mark.parametrize("typ", [pa.int64(), pa.float64(), pa.uint32()])
def test_mostly_distinct_columns_match_reference(core, n, share, typ):
    arr = mostly_distinct(n, share, typ)
    expected = reference(py_values(arr), False)
    assert fact(core, arr) == expected
    if not SANITIZED:
        assert fact(core, arr, True) == reference(py_values(arr), True)


def mostly_distinct_strings(n, share, typ):
    """mostly_distinct's values as strings of 0 to 22 bytes (inline and
    out-of-line views alike), nulls at the same rows."""
    ints = mostly_distinct(n, share, pa.int64())
    lengths = np.abs(ints.fill_null(0).to_numpy()) % 23
    text = [None if v is None else f"{v:x}"[: int(k)] * 2 for v, k in zip(ints.to_pylist(), lengths)]
    return pa.array(text, typ)


# Byte strings take the one-pass table too when the estimate says high
# cardinality: both sides of the switch, with nulls.
@pytest.mark.parametrize("share", [0.02, 0.3, 0.6, 2.0])
@pytest.mark.parametrize("typ", [pa.string(), pa.large_string(), pa.string_view()])
def test_high_cardinality_strings_match_reference(core, share, typ):
    arr = mostly_distinct_strings(N_BIG, share, typ)
    assert arr.null_count > 0
    expected = reference(py_values(arr), False)
    assert fact(core, arr) == expected
    sliced = arr.slice(7, N_BIG - 20)
    assert fact(core, sliced) == reference(py_values(sliced), False)


# Keys of 65,535 bytes and more keep their full length beside the table: keys
# that differ only in length or in their last byte stay apart.
@pytest.mark.parametrize("typ", [pa.string(), pa.large_string(), pa.string_view()])
def test_long_strings_keep_their_full_length(core, typ):
    base = "k" * 65_534
    keys = [base, base + "k", base + "kk", base + "kj", base + "k" * 5_000, "k", ""]
    rng = np.random.default_rng(5)
    values = [keys[i] if i < len(keys) else None for i in rng.integers(0, len(keys) + 1, 300)]
    arr = pa.array(values, typ)
    assert fact(core, arr) == reference(py_values(arr))
    assert fact(core, arr, True) == reference(py_values(arr), True)


# Many distinct values (2^18 and more by the estimate) that repeat: the
# one-pass table as well, below the half-distinct threshold.
@pytest.mark.parametrize("typ", [pa.int64(), pa.float64()])
def test_high_cardinality_repeated_columns_match_reference(core, typ):
    arr = mostly_distinct(700_000, 0.4, typ)
    assert fact(core, arr) == reference(py_values(arr), False)


def underestimated(seed, typ):
    """1.2M rows: 70% distinct values, the rest repeating 40,000 values. The
    sample sees the repeats often enough to estimate about 300,000 distinct
    values, well under the 880,000 there are."""
    rng = np.random.default_rng(seed)
    n = 1_200_000
    repeated = rng.integers(-(2**62), 2**62, 40_000)
    values = np.where(rng.random(n) < 0.7, rng.integers(-(2**62), 2**62, n), repeated[rng.integers(0, 40_000, n)])
    if typ == pa.float64():
        values = values.astype(np.float64) / 7
    mask = rng.random(n) < 0.05
    mask[0] = seed == 1  # the null code first
    return pa.array(values, typ, mask=mask)


def numpy_reference(arr, sort):
    """reference() for a column without NaN or signed zeros, through np.unique."""
    valid = ~np.asarray(arr.is_null())
    rows = np.flatnonzero(valid)
    uniques, first, inverse = np.unique(arr.fill_null(0).to_numpy()[valid], return_index=True, return_inverse=True)
    first = rows[first]  # by ascending value
    nulls = np.flatnonzero(~valid)
    if nulls.size:
        first = np.append(first, nulls[0])  # the null last
    order = np.arange(first.size) if sort else np.argsort(first, kind="stable")
    code_of = np.empty(first.size, np.int64)
    code_of[order] = np.arange(first.size)
    codes = np.full(len(arr), code_of[-1] if nulls.size else 0)
    codes[rows] = code_of[inverse]
    return codes.tolist(), first[order].tolist()


# A table sized from an estimate that falls short fills up before the last
# row and is rebuilt larger, codes unchanged.
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("typ", [pa.int64(), pa.float64()])
@pytest.mark.parametrize("sort", [False, True])
def test_underestimated_columns_match_reference(core, seed, typ, sort):
    arr = underestimated(seed, typ)
    assert fact(core, arr, sort) == numpy_reference(arr, sort)


def test_sliced_big_column_crosses_threshold_by_its_own_length(core):
    arr = BIG["utf8"]
    sliced = arr.slice(40_000, 100_000)
    assert fact(core, sliced) == reference(py_values(sliced))
    sliced = arr.slice(40_000, PREFIX)
    assert fact(core, sliced, True) == reference(py_values(sliced), True)


THREAD_CODE = """
import hashlib
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(3)
n = 120_001
mask = np.zeros(n, dtype=bool); mask[n - 20_000::5] = True
cols = [
    pa.array(rng.integers(-2**62, 2**62, 500)[rng.integers(0, 500, n)], mask=mask),
    pa.array(rng.integers(0, 700, n), mask=mask),
    pa.array(rng.choice(np.array([0.0, -0.0, np.nan, 2.0, 1e9]), n)),
    pa.array([f"s{i % 3001}" for i in range(n)], mask=mask),
    pa.array(rng.permutation(n).astype(np.int64)),
    pa.array(rng.integers(0, 2**40, n // 2)[rng.integers(0, n // 2, n)], mask=mask),
    pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, 100, n).astype(np.int8)),
                                   pa.array([f"d{i % 60}" for i in range(100)])),
]
result = []
for col in cols:
    for sort in (False, True):
        codes, first = c.factorize_arrow(col, sort)
        h = hashlib.sha1(pa.array(codes).to_numpy().tobytes() + pa.array(first).to_numpy().tobytes())
        result.append(h.hexdigest())
"""


def test_thread_count_independence():
    assert run_single_cpu(THREAD_CODE) == run_all_cpus(THREAD_CODE)


@pytest.mark.skipif(SANITIZED, reason="address-space limits do not apply under the sanitizers")
def test_allocation_failure_raises_memory_error():
    code = """
import resource
import numpy as np, pyarrow as pa, trakelo._core as c
arr = pa.array(np.arange(6_000_000, dtype=np.int64) * 7919)
c.factorize_arrow(pa.array(np.arange(200_000, dtype=np.int64) * 7919))  # start the pool
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 60_000_000, resource.RLIM_INFINITY))
try:
    c.factorize_arrow(arr)
    result = "no error"
except MemoryError:
    result = "MemoryError"
"""
    assert run_all_cpus(code) == "MemoryError"
