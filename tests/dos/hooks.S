// For the DOS test harness: running a program (INT 21h function 4Bh), and a
// hook on INT 21h that does to one chosen call what DOS itself would do on
// a real machine: see Ctrl-C (calling INT 23h before the call goes on), or
// meet a critical error (calling INT 24h and doing with the call what DOS
// does with the handler's answer).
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
// hook_code in DI, 3 for the call made and then failed with the DOS error
// hook_code, 4 for the critical error at that call and at every later call
// on a file or name (the drive gone), 5 for the call failed with the DOS
// error hook_code without being made, 6 for the call made and then failed
// as in mode 4, the drive gone from then on. What INT 24h answered is left
// in hook_answer.
//
// With hook_logging set, each call that changes a name's entry (41h remove,
// 4301h set attributes, 56h rename) is first recorded at hook_log_end in the
// harness's segment, up to hook_log_limit: AH, CX, then the name at DS:DX
// with its NUL; and each that writes to the disk what DOS holds (68h
// commit, 0Dh disk reset): AH, BX, then an empty name.
    .globl harness_hook
harness_hook:
    cmpb $0, %cs:hook_logging
    je not_logged
    cmpb $0x68, %ah
    je log_flush
    cmpb $0x0D, %ah
    je log_flush
    cmpb $0x41, %ah
    je log_call
    cmpb $0x56, %ah
    je log_call
    cmpw $0x4301, %ax
    jne not_logged
log_call:
    call log_record
    jmp not_logged
log_flush:
    push %cx
    push %dx
    push %ds
    mov %bx, %cx
    push %cs
    pop %ds
    mov $no_name, %dx
    call log_record
    pop %ds
    pop %dx
    pop %cx
    jmp not_logged
// One record: AH, CX, the name at DS:DX.
log_record:
    push %ax
    push %si
    push %di
    pushf
    cld
    movw %cs:hook_log_end, %di
    cmpw %cs:hook_log_limit, %di
    jae 2f
    movb %ah, %cs:(%di)
    movw %cx, %cs:1(%di)
    add $3, %di
    mov %dx, %si
1:  lodsb
    movb %al, %cs:(%di)
    inc %di
    test %al, %al
    jz 3f
    cmpw %cs:hook_log_limit, %di
    jb 1b
    movb $0, %cs:-1(%di)
3:  movw %di, %cs:hook_log_end
2:  popf
    pop %di
    pop %si
    pop %ax
    ret
no_name:
    .byte 0
not_logged:
    // Once the drive is gone (mode 4), every later call on a file or a
    // name fails as the first did; the standard handles' still go.
    cmpb $0, %cs:hook_gone
    je 1f
    call file_call
    jnc critical
    jmp chain
1:  cmpb %ah, %cs:hook_function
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
    jne 1f
    int $0x23
    jmp chain
1:  cmpb $6, %cs:hook_mode
    jne 1f
    // The call is made, then the drive is gone, as in mode 4.
    push %ax
    pushf
    lcall *%cs:hook_chain
    pop %ax
    jmp gone
1:  cmpb $4, %cs:hook_mode
    jne 1f
gone:
    movb $1, %cs:hook_gone
    jmp critical
1:  cmpb $5, %cs:hook_mode
    jne 1f
    // The call is not made, and fails with the DOS error hook_code.
    movw %cs:hook_code, %ax
    jmp carry_out
1:  cmpb $3, %cs:hook_mode
    jne critical
    // The call is made, then said to have failed with hook_code in AX, as
    // by a kernel that wrote some of a call's sectors before one failed.
    pushf
    lcall *%cs:hook_chain
    movw %cs:hook_code, %ax
    jmp carry_out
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
    // What DOS does with the answer: 0 (ignore) lets the call go on as if
    // there had been no error, and is taken as 3 where ignoring is not
    // allowed; 3 fails the call where failing is allowed, and is taken as 2
    // where it is not; 2 ends the program, with status 0; 1 (retry) lets
    // the call go on, as if the error had cleared.
    cmpb $0, %cs:hook_answer
    jne 1f
    testb $0x20, %cs:hook_flags
    jnz chain
    jmp try_fail
1:  cmpb $3, %cs:hook_answer
    jne 2f
try_fail:
    testb $0x08, %cs:hook_flags
    jnz failed
    jmp aborted
2:  cmpb $2, %cs:hook_answer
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
    jmp carry_out
2:  mov $0x05, %ax
// Back to the caller with the carry flag set and AX as it is.
carry_out:
    push %bp
    mov %sp, %bp
    orw $1, 6(%bp)
    pop %bp
    iret
chain:
    ljmp *%cs:hook_chain

// Carry clear where AH is a call on a file or a name: by name 39h-3Dh, 41h,
// 43h, 4Eh, 56h, 5Ah, 5Bh, 60h, 6Ch; by handle 3Eh-40h, 42h, 68h for
// handles from 5 up.
file_call:
    push %si
    mov $name_calls, %si
1:  cmpb $0, %cs:(%si)
    je 2f
    cmpb %cs:(%si), %ah
    je 4f
    inc %si
    jmp 1b
2:  mov $handle_calls, %si
3:  cmpb $0, %cs:(%si)
    je 5f
    cmpb %cs:(%si), %ah
    je 6f
    inc %si
    jmp 3b
6:  cmpw $5, %bx
    jb 5f
4:  pop %si
    clc
    ret
5:  pop %si
    stc
    ret
name_calls: .byte 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x41, 0x43, 0x4E, 0x56, 0x5A, 0x5B, 0x60, 0x6C, 0
handle_calls: .byte 0x3E, 0x3F, 0x40, 0x42, 0x68, 0

saved_ss: .word 0
saved_esp: .long 0
device_header: .fill 18, 1, 0
