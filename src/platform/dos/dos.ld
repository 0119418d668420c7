/* The DOS stub's layout. The code segment starts at offset 0 with the startup code. The
   data segment (read-only data, data, .bss and the stack, addressed by DS = ES = SS) also
   starts at offset 0, and is loaded at the next paragraph behind the code. mzexe lays each
   segment at its load address behind the MZ header: SS = the data segment, SP = its end. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(_start)
PROVIDE(__stack_size = 0x1000);

PHDRS {
    code PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS {
    .text 0 : AT(0) {
        KEEP(*(.text.start))
        *(.text .text.*)
    } :code
    __code_end = .;

    /* The image marker first: nothing takes its address, so no object the program points
       at has the address 0 (the null pointer). */
    .rodata 0 : AT(ALIGN(__code_end, 16)) {
        KEEP(*(.rodata._ZN3vez12IMAGE_MARKERE))
        *(.rodata .rodata.*)
    } :data
    .data : { *(.data .data.*) } :data
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    } :data
    .stack (NOLOAD) : ALIGN(2) {
        . += __stack_size;
    } :data
    __data_end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.debug*) }
}

ASSERT(__code_end <= 0x10000, "the code does not fit its 64 KB segment")
ASSERT(__data_end <= 0x10000, "data, .bss and the stack do not fit their 64 KB segment")
