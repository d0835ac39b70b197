// For the DOS test harness: running a program (INT 21h function 4Bh), and a
// hook on INT 21h that does to one chosen call what DOS itself would do on
// a real machine: see Ctrl-C (calling INT 23h before the call goes on), or
// meet a critical error (calling INT 24h and failing the call when the
// handler answers "fail").
    .code16
    .text

// int harness_exec(const char* path, void* parameters): 0, or minus DOS's
// error code. Early DOS versions keep no register through function 4Bh but
// CS:IP, so the stack is kept here.
    .globl harness_exec
harness_exec:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %edx
    movl 24(%esp), %ebx
    push %ds
    push %es
    mov %ds, %ax
    mov %ax, %es
    mov %ss, %cs:saved_ss
    movl %esp, %cs:saved_esp
    mov $0x4b00, %ax
    int $0x21
    cli
    mov %cs:saved_ss, %ss
    movl %cs:saved_esp, %esp
    sti
    pop %es
    pop %ds
    jc 1f
    xorl %eax, %eax
    jmp 2f
1:  movzwl %ax, %eax
    negl %eax
2:  popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    retl

// The hook. hook_function is the AH it waits for (a write, 40h, counts
// only for handles from 5 up: files, not the standard devices);
// hook_countdown the how-many-th such call; hook_mode 1 for Ctrl-C, 2 for a
// critical error with hook_flags in AH (the answers DOS allows) and
// hook_code in DI. What INT 24h answered is left in hook_answer.
    .globl harness_hook
harness_hook:
    cmpb %ah, %cs:hook_function
    jne chain
    cmpb $0x40, %ah
    jne 1f
    cmpw $5, %bx
    jb chain
1:  cmpw $0, %cs:hook_countdown
    je chain
    decw %cs:hook_countdown
    jnz chain
    cmpb $1, %cs:hook_mode
    jne critical
    int $0x23
    jmp chain
critical:
    push %ax
    push %bx
    push %cx
    push %dx
    push %si
    push %di
    push %bp
    push %ds
    push %es
    movb %cs:hook_flags, %ah
    movb $2, %al
    movw %cs:hook_code, %di
    mov %cs, %bp
    mov $device_header, %si
    int $0x24
    movb %al, %cs:hook_answer
    pop %es
    pop %ds
    pop %bp
    pop %di
    pop %si
    pop %dx
    pop %cx
    pop %bx
    pop %ax
    // What DOS does with the answer: 3 fails the call where failing is
    // allowed, and is taken as 2 where it is not; 2 ends the program; any
    // other lets the call go on here.
    cmpb $3, %cs:hook_answer
    jne 1f
    testb $0x08, %cs:hook_flags
    jnz failed
    jmp aborted
1:  cmpb $2, %cs:hook_answer
    jne chain
aborted:
    mov $0x4c00, %ax
    jmp chain
failed:
    // Carry set; AX 53h for the calls DOS 3 brought, and for older ones the
    // code DOS 2 would give (05h, access denied), as DOS does.
    cmpb $0x58, %ah
    jb 2f
    mov $0x53, %ax
    jmp 3f
2:  mov $0x05, %ax
3:  push %bp
    mov %sp, %bp
    orw $1, 6(%bp)
    pop %bp
    iret
chain:
    ljmp *%cs:hook_chain

saved_ss: .word 0
saved_esp: .long 0
device_header: .fill 18, 1, 0
