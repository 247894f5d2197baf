from zorvat.cli import main

main()
