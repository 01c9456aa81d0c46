// apt install golang-go golang-gopkg-square-go-jose.v2-dev   (elsewhere: go get gopkg.in/square/go-jose.v2)
package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"net/http"
	"os"
	"sync"
	"time"

	jose "gopkg.in/square/go-jose.v2"
	"gopkg.in/square/go-jose.v2/jwt"
)

var (
	keyvaneURL = envOr("KEYVANE_URL", "http://localhost:8080")
	audience   = envOr("JWT_AUDIENCE", keyvaneURL)
	mu         sync.Mutex
	keys       jose.JSONWebKeySet // the JWKS, fetched again when a token names a key not in it
)

func envOr(name, fallback string) string {
	if v := os.Getenv(name); v != "" {
		return v
	}
	return fallback
}

func key(kid string) (*jose.JSONWebKey, error) {
	mu.Lock()
	defer mu.Unlock()
	if found := keys.Key(kid); len(found) == 1 {
		return &found[0], nil
	}
	resp, err := http.Get(keyvaneURL + "/.well-known/jwks.json")
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	if err := json.NewDecoder(resp.Body).Decode(&keys); err != nil {
		return nil, err
	}
	if found := keys.Key(kid); len(found) == 1 {
		return &found[0], nil
	}
	return nil, errors.New("unknown key id")
}

type User struct {
	ID    string `json:"id"`
	Email string `json:"email"`
}

// userOf gives the user of an access token, or an error when it is not a valid Keyvane access token.
func userOf(token string) (*User, error) {
	parsed, err := jwt.ParseSigned(token)
	if err != nil || len(parsed.Headers) != 1 {
		return nil, errors.New("malformed token")
	}
	k, err := key(parsed.Headers[0].KeyID)
	if err != nil {
		return nil, err
	}
	// The method is the key's, never the token's choice.
	if parsed.Headers[0].Algorithm != k.Algorithm {
		return nil, errors.New("token method does not match its key")
	}
	var std jwt.Claims
	var own struct {
		TokenType string `json:"token_type"`
		Email     string `json:"email"`
	}
	if err := parsed.Claims(k.Public().Key, &std, &own); err != nil {
		return nil, err
	}
	expected := jwt.Expected{Issuer: keyvaneURL, Audience: jwt.Audience{audience}, Time: time.Now()}
	if err := std.ValidateWithLeeway(expected, 0); err != nil {
		return nil, err
	}
	if own.TokenType != "access_token" {
		return nil, errors.New("not an access token")
	}
	return &User{ID: std.Subject, Email: own.Email}, nil
}

// go run verify_token.go <token>
func main() {
	user, err := userOf(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	out, _ := json.Marshal(user)
	fmt.Println(string(out))
}
