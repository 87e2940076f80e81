// The floppy's boot sector: loads the loader (__loader_sectors sectors from
// LBA 1, a number the linker script works out) to 0800:0000 and jumps to it
// with the boot drive in DL. The BIOS puts us at 0000:7C00. boot_machine,
// which the linker script puts at qemuload::kMachineAt, is the harness's
// word for which emulator this is; the loader reads it there.
//
// Real 16-bit code, not the compiler's: .code16 here, .code16gcc again at
// the end for whatever the compiler puts after it.
asm(R"(
        .section .boot,"ax",@progbits
        .code16
        .globl boot_start
boot_start:
        ljmpw $0, $boot_go
boot_go:
        cli
        xorw %ax, %ax
        movw %ax, %ds
        movw %ax, %ss
        movw $0x7C00, %sp
        sti
        cld
        movb %dl, boot_drive
        # The floppy's geometry: CL bits 0-5 sectors per track, DH last head.
        movb $0x08, %ah
        int $0x13
        jc boot_fail
        andb $0x3F, %cl
        movb %cl, boot_spt
        incb %dh
        movb %dh, boot_heads
boot_next:
        cmpw $0, boot_left
        je boot_done
        movw boot_lba, %ax
        xorw %dx, %dx
        movzbw boot_spt, %cx
        divw %cx
        movb %dl, %cl
        incb %cl                # CL: sector, from 1
        xorw %dx, %dx
        movzbw boot_heads, %bx
        divw %bx
        movb %al, %ch           # CH: cylinder (a floppy has fewer than 256)
        movb %dl, %dh           # DH: head
        movb boot_drive, %dl
        movw boot_segment, %es
        xorw %bx, %bx
        movw $3, %si            # tries
boot_try:
        movw $0x0201, %ax
        pushw %cx
        pushw %dx
        int $0x13
        popw %dx
        popw %cx
        jnc boot_read
        decw %si
        jz boot_fail
        xorb %ah, %ah           # reset the drive, then again
        int $0x13
        jmp boot_try
boot_read:
        incw boot_lba
        addw $0x20, boot_segment  # 512 bytes further
        decw boot_left
        jmp boot_next
boot_done:
        movb boot_drive, %dl
        ljmpw $0x0800, $loader_start
boot_fail:
        movw $boot_message, %si
boot_say:
        lodsb
        testb %al, %al
        jz boot_said
        outb %al, $0xE9
        jmp boot_say
boot_said:
        cmpb $1, boot_machine   # qemuload::kMachineBochs
        je boot_bochs
boot_stop:
        movb $0x7E, %al         # qemuload::kLoaderFailed
        outb %al, $0xF4
        hlt
        jmp boot_stop
boot_bochs:
        movw $boot_shutdown, %si
        movw $0x8900, %dx
boot_bochs_next:
        lodsb
        testb %al, %al
        jz boot_bochs_stop
        outb %al, %dx
        jmp boot_bochs_next
boot_bochs_stop:
        cli
        hlt
        jmp boot_bochs_stop

boot_message:
        .asciz "boot sector: the loader cannot be read\r\n"
boot_shutdown:
        .asciz "Shutdown"
boot_drive:
        .byte 0
boot_spt:
        .byte 0
boot_heads:
        .byte 0
boot_lba:
        .word 1
boot_segment:
        .word 0x0800
boot_left:
        .word __loader_sectors

        .section .boot_machine,"a",@progbits
        .globl boot_machine
boot_machine:
        .byte 0                 # qemuload::kMachineQemu; the harness sets it

        .code16gcc
        .previous
)");
