/* Empty on purpose.  libstdc++'s <cstdint> reaches glibc's <gnu/stubs.h>,
 * which at -m16 (a 32-bit target to glibc) wants this file of the 32-bit
 * multilib package.  That package would upgrade the machine's libc6, and
 * nothing in it is used: the DOS build links no C library. */
