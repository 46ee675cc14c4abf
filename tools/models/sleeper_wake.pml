/* A condition-variable waiter that sleeps on one word alone (posix: its
 * record's wake_word, for a wait without a limit), and the interruption
 * requests that must still end its sleep.
 *
 * The waiter says where it sleeps (wake_on_interrupt = 2, seq_cst), then
 * loops: it reads the word; bit 0 set: a notify released it, done; a
 * request pending (the generation moved past the one it remembers): done,
 * delivered; otherwise it sleeps while the word still holds what it read.
 * A post (thread::interrupt) sets the interruption event, increments the
 * generation (seq_cst), then reads wake_on_interrupt (seq_cst) and, at 2,
 * adds 2 to the word and wakes it. A notifier may release the waiter by
 * setting bit 0 of the word and waking it. Every change of the word is
 * followed by a wake of it, so the kernel's sleep while the word holds a
 * value is modelled as a wait for the word to differ from it; seq_cst
 * accesses are the interleavings of the model.
 *
 * Checked: every request reaches the waiter, so it never sleeps on once
 * the interrupters and the notifier are done (an end state with the waiter
 * blocked is an error); a delivery comes only with a request made.
 *
 * Built with -DLOAD_FIRST a post reads wake_on_interrupt before it
 * increments the generation; the checker must then find the waiter asleep
 * with a request pending (tools/run-tests expects it to).
 */

#define INTERRUPTERS 2

byte generation = 0;    /* interrupt_generation */
byte word = 0;          /* wake_word: bit 0 the release, the rest moved by posts */
byte watch = 0;         /* wake_on_interrupt */
byte made = 0;          /* requests whose increment has happened */
bit delivered = 0;
bit released = 0;

proctype interrupter() {
    byte w;
#ifdef LOAD_FIRST
    w = watch;
    atomic { generation++; made++ };
#else
    atomic { generation++; made++ };
    w = watch;
#endif
    if
    :: w == 2 -> word = word + 2
    :: else -> skip
    fi
}

proctype notifier() {
    if
    :: word = word | 1      /* the notify chose this waiter */
    :: skip                 /* or another one */
    fi
}

proctype waiter() {
    byte seen_word;
    byte remembered = 0;    /* seen_generation: no request before the wait */
    watch = 2;
    do
    :: seen_word = word;
        if
        :: (seen_word & 1) == 1 -> released = 1; break
        :: else ->
            if
            :: generation != remembered -> assert(made > 0); delivered = 1; break
            :: else -> (word != seen_word)  /* asleep until the word moves */
            fi
        fi
    od;
    watch = 0
}

init {
    atomic {
        byte k = 0;
        do
        :: k < INTERRUPTERS -> run interrupter(); k++
        :: else -> break
        od;
        run notifier();
        run waiter()
    }
}
