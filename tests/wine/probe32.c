/* Exits 0 at once, with no C library: if this 32-bit program runs at all, the kernel runs 32-bit
   programs. Built with -m32 -nostdlib -static, so that no 32-bit library is needed to find out. */
void _start(void) {
  __asm__ volatile("movl $1, %eax\n\t"  /* exit */
                   "xorl %ebx, %ebx\n\t" /* status 0 */
                   "int $0x80");
  for (;;) {
  }
}
