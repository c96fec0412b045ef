"""Arrow columns of a given type from plain Python values, for tests."""

import pyarrow as pa


def f64(values):
    return pa.array(values, pa.float64())


def i64(values):
    return pa.array(values, pa.int64())


def u32(values):
    return pa.array(values, pa.uint32())


def u64(values):
    return pa.array(values, pa.uint64())
