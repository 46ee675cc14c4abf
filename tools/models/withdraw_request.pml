/* Withdrawing a request of the owner's own: the undelivered stop of an
 * interrupt_on_stop scope, taken back when the scope ends, against the
 * posts of other threads (thread::interrupt) at every step of theirs.
 *
 * A post takes the record's post lock, sets the event, increments the
 * generation and lets the lock go. The scope's post (its stop callback)
 * first reads the generation and polls the event, and claims its request
 * when nothing was pending and no post was counted between that read and
 * its own increment; the claimed generation is the one after its own. The
 * owner looks (points that may deliver, waits woken through the event)
 * while all this runs; when the scope ends (after its callback has
 * finished) it withdraws a claimed request: under the post lock, if the
 * generation is the claimed one, reset the event and remember it.
 *
 * Checked: when everything has finished, no request of another thread is
 * lost (the final point delivers whatever of theirs no delivery consumed),
 * no set is left behind an equal generation (a library wait would wake on
 * it: a request nobody made), and nothing is delivered that was not made.
 *
 * Built with -DNO_POST_LOCK the withdraw takes no lock; the checker must
 * then find a lost request (a set wiped before its count).
 */

#define INTERRUPTERS 2
#define LOOKS 3

bit event = 0;
bit post_lock = 0;
byte generation = 0;
byte seen = 0;
byte other_made = 0;        /* sets of other threads' posts */
byte other_consumed = 0;    /* of them, made before the last delivery's reset */
byte deliveries = 0;
byte made = 0;              /* all sets */
bit claimed = 0;
byte claimed_generation = 0;
bit scope_posted = 0;       /* the callback has finished */
byte finished = 0;

/* The owner's locals g2 (deliver) and pg (point) are declared in owner:
 * an inline is expanded in place, more than once. */
inline deliver() {
    g2 = generation;
    atomic { event = 0; assert(made > 0); other_consumed = other_made };
    seen = g2;
    deliveries++
}

inline point() {
    pg = generation;
    if
    :: pg == seen -> skip
    :: else ->
        if
        :: event == 1 -> deliver()
        :: else -> seen = pg
        fi
    fi
}

proctype interrupter() {
    atomic { post_lock == 0 -> post_lock = 1 };
    atomic { event = 1; made++; other_made++ };
    generation++;
    post_lock = 0;
    finished++
}

proctype scope_callback() {
    byte g0, before;
    bit pending;
    g0 = generation;
    pending = event;
    atomic { post_lock == 0 -> post_lock = 1 };
    atomic { event = 1; made++ };
    atomic { before = generation; generation++ };
    post_lock = 0;
    if
    :: pending == 0 && before == g0 -> claimed_generation = before + 1; claimed = 1
    :: else -> skip
    fi;
    scope_posted = 1
}

proctype owner() {
    byte looks = 0;
    byte g, g2, pg;
    do
    :: looks < LOOKS -> looks++;
        if
        :: point()
        :: event == 1 -> deliver()      /* a wait woken through the event */
        fi
    :: looks == LOOKS -> break
    od;
    /* The scope ends: its callback has finished (or is waited for). */
    scope_posted == 1;
    if
    :: claimed == 1 ->
#ifndef NO_POST_LOCK
        atomic { post_lock == 0 -> post_lock = 1 };
#endif
        g = generation;
        if
        :: g == claimed_generation -> event = 0; seen = g
        :: else -> skip
        fi;
#ifndef NO_POST_LOCK
        post_lock = 0
#endif
    :: else -> skip
    fi;
    finished == INTERRUPTERS;
    point();
    assert(other_consumed == other_made);
    assert(event == 0 || generation != seen);
    assert(deliveries <= made)
}

init {
    atomic {
        byte k = 0;
        do
        :: k < INTERRUPTERS -> run interrupter(); k++
        :: else -> break
        od;
        run scope_callback();
        run owner()
    }
}
