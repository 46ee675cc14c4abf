/* A thread's sleeper (tavrin/platform/internal/sleeper.hpp): the owner
 * parks on one word, posters post to it and a poker pokes it.
 *
 * word = posts * 4 + parked * 2 + poked. Every change of it is one
 * read-modify-write (an atomic block here; seq_cst in the code). The
 * owner's look takes a post (posts - 1, parked out), or, when it watches,
 * the poke (poked and parked out), or else moves parked in and remembers
 * the value; then it enters the kernel only while the word still holds
 * that value (the futex's compare, atomic with the sleep) and stays asleep
 * until a wake. A wake with nobody asleep is nothing. A post adds 4 and a
 * poke sets bit 0, each reading the old value in the same step, and wakes
 * only when that value had parked. A park with a limit may give up at any
 * moment once asleep; it then takes out parked, unless a post (or a
 * watched poke) came meanwhile, which it takes instead. The owner parks
 * again and again, each time watching or not and with a limit or not as
 * it likes, until it took every post.
 *
 * Checked: every post is taken exactly once and none is lost (an end state
 * with the owner asleep while a post is counted is an error); a park ends
 * poked only after a poke was made.
 *
 * Built with -DLOAD_FIRST a post reads parked before it adds its count, in
 * a step of its own; the checker must then find the owner asleep with a
 * post counted (tools/check-models expects it to).
 */

#define POSTERS 2

byte word = 0;
bit asleep = 0;      /* the owner is inside the kernel's sleep */
bit poke_made = 0;
byte taken = 0;      /* posts the owner took */

inline wake(old) {
    if
    :: (old & 2) == 2 -> asleep = 0
    :: else -> skip
    fi
}

proctype poster() {
    byte old;
#ifdef LOAD_FIRST
    old = word;
    word = word + 4;
#else
    atomic { old = word; word = word + 4 };
#endif
    wake(old)
}

proctype poker() {
    byte old;
    atomic { old = word; word = word | 1; poke_made = 1 };
    wake(old)
}

proctype owner() {
    byte seen;
    bit watch;
    bit limited;
    bit done;
    do
    :: taken == POSTERS -> break
    :: else ->
        if
        :: watch = 1
        :: watch = 0
        fi;
        if
        :: limited = 1
        :: limited = 0
        fi;
        done = 0;
        do
        :: done == 1 -> break
        :: else ->
            atomic {
                if
                :: word >= 4 -> word = (word - 4) & 253; taken++; done = 1
                :: watch == 1 && (word & 1) == 1 -> assert(poke_made == 1); word = word & 252; done = 1
                :: else -> word = word | 2; seen = word
                fi
            };
            if
            :: done == 1 -> skip
            :: else ->
                atomic {
                    if
                    :: word == seen -> asleep = 1
                    :: else -> skip
                    fi
                };
                if
                :: asleep == 0 -> skip            /* woken, or the word had moved */
                :: atomic { limited == 1 && asleep == 1 -> asleep = 0 };   /* the limit passed */
                    atomic {
                        if
                        :: word >= 4 || (watch == 1 && (word & 1) == 1) -> skip  /* taken at the next look */
                        :: else -> word = word & 253; done = 1
                        fi
                    }
                fi
            fi
        od
    od;
    assert(word < 4)
}

init {
    atomic {
        byte k = 0;
        do
        :: k < POSTERS -> run poster(); k++
        :: else -> break
        od;
        run poker();
        run owner()
    }
}
