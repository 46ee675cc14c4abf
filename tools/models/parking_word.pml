/* The parking handshake of a counting semaphore's word
 * (tavrin/sync/detail/parking.hpp, tavrin/sync/parking.cpp).
 *
 * word = count * 2 + bit 0 ("entries of the word are linked"). Bit 0 is
 * set and cleared only under the bucket's lock. Every change of the word
 * is one read-modify-write (an atomic block here; a compare-exchange loop
 * in the code, which retries on any change between its read and its
 * write).
 *
 * A waiter first tries to take a unit outside the lock. Under the lock, one
 * step takes a unit or sets bit 0, and in the second case it links its
 * entry and parks. A post means a waker chose it (unlinked it): it tries to
 * take a unit outside the lock and, when a passer-by took it first, goes
 * round again. A waiter that may give up (its limit passes, a request comes)
 * can do so at any moment of its park: under the lock it finds itself still
 * linked (it unlinks itself, clearing bit 0 when no entry is left, and ends
 * with nothing) or chosen (it waits for the post on its way, then takes a
 * unit that is still there).
 *
 * A releaser adds its unit by one step outside the lock while bit 0 is
 * clear; otherwise, under the lock (and looking again at bit 0 there), it
 * adds the unit, unlinks one entry, leaves bit 0 set only when entries are
 * left, and posts the one it unlinked after letting the lock go. A
 * passer-by takes a unit outside the lock and gives it back.
 *
 * The run: waiter 0 may give up, waiters 1 and 2 may not; two releasers
 * release one unit each; once waiter 0 has ended, a topper releases the
 * unit it took, if it took one. So the units are exactly what the steady
 * waiters need. Checked: every waiter ends (none sleeps while a unit it
 * could take is counted: no invalid end state), and at the end the count is
 * what was released less what was taken, with bit 0 clear.
 *
 * Built with -DGIVE_UP_EMPTY a chosen waiter that gives up ends without
 * taking the unit still there; the wake made for that unit is then spent,
 * and the checker must find a steady waiter asleep while the unit is
 * counted (tools/check-models expects it to).
 */

#define W 3

byte word = 0;
bit lock = 0;
bit linked[W];
bit posted[W];
byte taken = 0;      /* units the waiters took */
byte released = 0;   /* units released for good (the passer-by's excluded) */
bit racer_done = 0;
bit racer_got = 0;

inline acquire_lock() {
    atomic { lock == 0 -> lock = 1 }
}

/* One release of one unit. */
inline release_one(chosen, j) {
    chosen = W;
    do
    :: atomic { (word & 1) == 0 -> word = word + 2 }; break
    :: (word & 1) == 1 ->
        acquire_lock();
        if
        :: (word & 1) == 0 -> lock = 0   /* cleared meanwhile: look again */
        :: else ->
            j = 0;
            do
            :: j < W && linked[j] == 0 -> j++
            :: j < W && linked[j] == 1 -> chosen = j; linked[j] = 0; break
            :: j == W -> break
            od;
            atomic {
                if
                :: linked[0] || linked[1] || linked[2] -> word = (word + 2) | 1
                :: else -> word = (word + 2) & 254
                fi
            };
            lock = 0;
            if
            :: chosen < W -> posted[chosen] = 1
            :: else -> skip
            fi;
            break
        fi
    od
}

proctype releaser() {
    byte chosen, j;
    release_one(chosen, j);
    released++
}

proctype passer_by() {
    byte chosen, j;
    bit got = 0;
    atomic {
        if
        :: word >= 2 -> word = word - 2; got = 1
        :: else -> skip
        fi
    };
    if
    :: got == 1 -> release_one(chosen, j)
    :: else -> skip
    fi
}

proctype topper() {
    byte chosen, j;
    racer_done == 1;
    if
    :: racer_got == 1 -> release_one(chosen, j); released++
    :: else -> skip
    fi
}

proctype waiter(byte i; bit may_give_up) {
    bit took = 0;
    bit chosen;
    atomic {
        if
        :: word >= 2 -> word = word - 2; took = 1
        :: else -> skip
        fi
    };
    do
    :: took == 1 -> break
    :: else ->
        acquire_lock();
        atomic {
            if
            :: word >= 2 -> word = word - 2; took = 1
            :: else -> word = word | 1
            fi
        };
        if
        :: took == 1 -> lock = 0
        :: else ->
            linked[i] = 1;
            lock = 0;
            if
            :: atomic { posted[i] == 1 -> posted[i] = 0 }
            :: may_give_up == 1 ->
                acquire_lock();
                chosen = 1 - linked[i];
                if
                :: chosen == 0 ->
                    linked[i] = 0;
                    if
                    :: !(linked[0] || linked[1] || linked[2]) -> word = word & 254
                    :: else -> skip
                    fi
                :: else -> skip
                fi;
                lock = 0;
                if
                :: chosen == 1 ->
                    atomic { posted[i] == 1 -> posted[i] = 0 };
#ifndef GIVE_UP_EMPTY
                    atomic {
                        if
                        :: word >= 2 -> word = word - 2; took = 1
                        :: else -> skip
                        fi
                    };
#endif
                    skip
                :: else -> skip
                fi;
                break
            fi;
            /* chosen by a release: try once, outside the lock */
            atomic {
                if
                :: word >= 2 -> word = word - 2; took = 1
                :: else -> skip
                fi
            }
        fi
    od;
    if
    :: took == 1 -> taken++
    :: else -> skip
    fi;
    if
    :: i == 0 -> racer_got = took; racer_done = 1
    :: else -> skip
    fi
}

init {
    atomic {
        run waiter(0, 1);
        run waiter(1, 0);
        run waiter(2, 0);
        run releaser();
        run releaser();
        run passer_by();
        run topper()
    };
    _nr_pr == 1;
    assert(word / 2 + taken == released && (word & 1) == 0 && posted[0] + posted[1] + posted[2] == 0)
}
