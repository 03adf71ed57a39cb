/* Padding content of realistic compressibility; its last 4 bytes are the
   CRC-32 of the rest, so the kernel can tell whether it arrived intact. */
    .section .rodata.blob, "a"
    .balign 16
    .globl tk_blob
tk_blob:
    .incbin TK_BLOB_FILE
    .globl tk_blob_end
tk_blob_end:
    .section .note.GNU-stack, "", @progbits
