// Everything the image must never contain, one of each, so the check can be
// shown to catch them: an absolute pointer in initialised data (a fix-up the
// image never gets), a GOT load the linker cannot relax, an SSE instruction
// (SSE is off on the boot-protocol roads) and an x87 instruction outside the
// one allowed probe. Never linked into anything.
int objcheck_bad_target;
int *objcheck_bad_pointer = &objcheck_bad_target;

long objcheck_bad_code(long x)
{
    asm volatile("addq objcheck_bad_target@GOTPCREL(%%rip), %0" : "+r"(x));
    asm volatile("addps %%xmm1, %%xmm0" ::: "memory");
    asm volatile("fldz\n\tfstp %%st(0)" ::: "memory");
    return x;
}
