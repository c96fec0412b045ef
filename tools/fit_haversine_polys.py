"""Fits the polynomials of the great-circle kernel (core/src/utils/haversine_kernel.cpp)
and prints them as C++ constants. Needs mpmath (measurement tool only).

sin(r)^2 = s + s * s * P(s),      s = r^2,  |r| <= pi/4 (degrees reduced to [-45, 45])
asin(t) = t + t * y * Q(y),        y = t^2,  t <= sin(pi/8) (one half-angle step)
P and Q are Chebyshev fits (near-minimax) of the smooth remainders."""

import mpmath as mp

mp.mp.dps = 50


def fit(name, f, hi, degree):
    coefs, err = mp.chebyfit(f, [mp.mpf(0), hi], degree + 1, error=True)
    print(f"// {name}: degree {degree} on [0, {mp.nstr(hi, 6)}], fit error {mp.nstr(err, 3)}")
    print(f"constexpr double k{name}[] = {{")
    for c in reversed(coefs):  # lowest degree first
        print(f"    {float(c)!r},")
    print("};")


def sin2_rest(s):
    if s == 0:
        return mp.mpf(-1) / 3
    r = mp.sqrt(s)
    return (mp.sin(r) ** 2 / s - 1) / s


def asin_rest(y):
    if y == 0:
        return mp.mpf(1) / 6
    t = mp.sqrt(y)
    return (mp.asin(t) / t - 1) / y


if __name__ == "__main__":
    fit("Sin2Poly", sin2_rest, (mp.pi / 4) ** 2 * mp.mpf("1.0001"), 7)
    k = (mp.pi / 180) ** 2  # square degrees to square radians, as a sum of two doubles
    print(f"constexpr double kSqDegToRadHi = {float(k)!r};")
    print(f"constexpr double kSqDegToRadLo = {float(k - mp.mpf(float(k)))!r};")
    fit("AsinPoly", asin_rest, mp.sin(mp.pi / 8) ** 2 * mp.mpf("1.0001"), 10)
