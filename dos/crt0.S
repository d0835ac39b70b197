// Start-up of the .COM. DOS enters at offset 0x100 with every segment
// register on the program segment prefix. Until the processor is known to be
// a 386 or later, only 8086 instructions may run; the C++ code is 386 code.
    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    cld
    // DOS 1 has neither function 40h nor 4Ch: it is told with 09h, and the
    // program ends with INT 20h (CS is the prefix's segment).
    mov $0x30, %ah
    int $0x21
    mov %ax, %bx        // the version, kept through the processor check
    cmp $2, %al
    jae 1f
    mov $message_dos1, %dx
    mov $0x09, %ah
    int $0x21
    int $0x20
1:
    // An 8086 keeps flag bits 12-15 set; a 286 in real mode keeps them clear.
    pushf
    pop %cx
    mov %cx, %ax
    and $0x0fff, %ax
    push %ax
    popf
    pushf
    pop %ax
    and $0xf000, %ax
    cmp $0xf000, %ax
    je no_386
    mov %cx, %ax
    or $0xf000, %ax
    push %ax
    popf
    pushf
    pop %ax
    push %cx
    popf
    test $0xf000, %ax
    jz no_386

    // DOS 3.10 or later: the program's own path after the environment,
    // temporary files, and a critical error that may fail the call.
    cmp $3, %bl
    jb old_dos
    ja 2f
    cmp $10, %bh
    jb old_dos
2:

    // Enough memory for code, data, heap and stack?
    mov %cs, %ax
    add $__memory_paragraphs, %ax
    jc no_memory
    cmp %ax, %cs:2
    jb no_memory

    xor %al, %al
    mov $__bss_start, %di
    mov $__bss_end, %cx
    sub %di, %cx
    rep stosb
    movl $__stack_top, %esp

    // Keep only that, so that DOS can give the rest to the sample block.
    mov $__memory_paragraphs, %bx
    mov $0x4a, %ah
    int $0x21

    calll dos_start
    pushl $dos_arguments
    pushl %eax
    calll main
    mov $0x4c, %ah
    int $0x21

no_386:
    mov $message_386, %dx
    mov $message_386_end - message_386, %cx
    jmp refuse
old_dos:
    mov $message_dos, %dx
    mov $message_dos_end - message_dos, %cx
    jmp refuse
no_memory:
    mov $message_memory, %dx
    mov $message_memory_end - message_memory, %cx
refuse:
    mov $2, %bx
    mov $0x40, %ah
    int $0x21
    mov $0x4c01, %ax
    int $0x21

message_386:
    .ascii "covox2svx: this program needs a 386 or later processor\r\n"
message_386_end:
message_dos:
    .ascii "covox2svx: this program needs DOS 3.10 or later\r\n"
message_dos_end:
message_dos1:
    .ascii "covox2svx: this program needs DOS 3.10 or later\r\n$"
message_memory:
    .ascii "covox2svx: not enough memory to run\r\n"
message_memory_end:

// bool dos_int21(dos::registers* r): INT 21h with the registers in *r, and
// what DOS left in them stored back; returns DOS's carry flag. Called as
// the C++ code calls, with 32-bit stack slots.
    .text
    .globl dos_int21
dos_int21:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %ebp
    push %ds
    push %es
    // Addresses based on %bp go through SS, which stays the program's own
    // while DS and ES are the caller's choice; 16-bit, so that what DOS (or a
    // program hooked into INT 21h) leaves in the top half of EBP is of no
    // account.
    movw 14(%bp), %es
    movw 0(%bp), %ax
    movw 2(%bp), %bx
    movw 4(%bp), %cx
    movw 6(%bp), %dx
    movw 8(%bp), %si
    movw 10(%bp), %di
    movw 12(%bp), %ds
    int $0x21
    movw %ax, 0(%bp)
    movw %bx, 2(%bp)
    movw %cx, 4(%bp)
    movw %dx, 6(%bp)
    movw %si, 8(%bp)
    movw %di, 10(%bp)
    movw %es, 14(%bp)
    pop %es
    pop %ds
    sbbl %eax, %eax
    andl $1, %eax
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    retl
