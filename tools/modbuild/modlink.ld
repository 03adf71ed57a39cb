/* Partial link of a module: the build's own collection sections, whose
 * contents went into the generated records, are dropped. */
SECTIONS
{
    /DISCARD/ : { *(.discard.*) }
}
