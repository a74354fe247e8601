// Run-time support: widening a float to a double (__aeabi_f2d of the ARM
// run-time ABI; soft-float calling convention: float in r0, double in r0:r1).
//
// libgcc keeps its f2d in one object with the double-precision add and
// subtract, which the image never uses: defining the conversion here keeps
// those 800-odd bytes out. The widening is exact for every float, so there is
// no rounding to get wrong: zeros and infinities keep their sign, subnormals
// are normalised, and a NaN keeps its payload and comes out quiet (IEEE 754
// 5.4.2).
#include <bit>
#include <cstdint>

extern "C" double __aeabi_f2d(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 31) << 63;
  std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint32_t fraction = bits & 0x7FFFFFu;

  if (exponent == 0xFFu) {
    std::uint64_t special =
        sign | 0x7FF0000000000000u | (static_cast<std::uint64_t>(fraction) << 29);
    if (fraction != 0) special |= 0x0008000000000000u;  // quiet NaN
    return std::bit_cast<double>(special);
  }
  if (exponent == 0) {
    if (fraction == 0) return std::bit_cast<double>(sign);
    // Subnormal: move the leading 1 up to the hidden bit (bit 23).
    const int shift = __builtin_clz(fraction) - 8;
    fraction = (fraction << shift) & 0x7FFFFFu;
    exponent = static_cast<std::uint32_t>(1 - shift);  // wraps; rebiased below
  }
  // Rebias from 127 to 1023.
  const std::uint64_t biased = static_cast<std::uint64_t>(exponent + (1023u - 127u)) & 0x7FFu;
  return std::bit_cast<double>(sign | (biased << 52) |
                               (static_cast<std::uint64_t>(fraction) << 29));
}
