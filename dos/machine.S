// What C++ cannot say: the handlers DOS calls for Ctrl-C or Ctrl-Break
// (INT 23h) and for a critical error (INT 24h), and access to memory outside
// the program's segment. The handlers run with DS and ES as DOS left them,
// so they reach the program's variables through CS, which is the program's
// one segment.
    .code16
    .text

// INT 23h, on the program's own stack, inside the DOS call that saw the key.
// dos_break_action 0 ends the run with status 1 (nothing of it is on disk
// yet); 1 counts it in dos_break_count and lets the DOS call go on, and the
// program looks at the count between writes.
    .globl dos_break_handler
dos_break_handler:
    cmpb $1, %cs:dos_break_action
    je count_it
    mov $0x4c01, %ax
    int $0x21
count_it:
    incw %cs:dos_break_count
    iret

// INT 24h, on DOS's stack: DI holds the error, AH bits 3 and 5 say whether
// the call may fail or the error be ignored. DOS's "Abort, Retry, Fail?"
// never appears. The call fails where DOS allows it, and the program gives
// its own line. Where it does not, the error is ignored: the call goes on as
// if it had worked, and the program fails it on the record kept here, so that
// the run still cleans up and ends with status 1. Only where DOS allows
// neither is the answer Abort, with which DOS ends the program itself (with
// status 0): Retry would only meet the same error again, with no one there
// to mend it.
    .globl dos_critical_handler
dos_critical_handler:
    movw %di, %cs:dos_critical_code
    movb $1, %cs:dos_critical_seen
    test $0x08, %ah
    jz 1f
    mov $3, %al
    iret
1:  test $0x20, %ah
    jz 2f
    xor %al, %al
    iret
2:  mov $2, %al
    iret

// void dos_far_invert(uint32_t segment, uint32_t offset, uint32_t count):
// the top bit of each byte at segment:offset inverted, offset + count at
// most 0x10000.
    .globl dos_far_invert
dos_far_invert:
    pushl %edi
    push %es
    movw 10(%esp), %es
    movl 14(%esp), %edi
    movl 18(%esp), %ecx
    movl %ecx, %edx
    shrl $2, %ecx
    jz 2f
1:  xorl $0x80808080, %es:(%edi)
    addl $4, %edi
    decl %ecx
    jnz 1b
2:  andl $3, %edx
    jz 4f
3:  xorb $0x80, %es:(%edi)
    incl %edi
    decl %edx
    jnz 3b
4:  pop %es
    popl %edi
    retl

// uint32_t dos_far_peek(uint32_t segment, uint32_t offset): one byte.
    .globl dos_far_peek
dos_far_peek:
    push %es
    movw 6(%esp), %es
    movl 10(%esp), %ecx
    movzbl %es:(%ecx), %eax
    pop %es
    retl
